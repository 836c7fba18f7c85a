// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/StreamOptions.h"

namespace live {

// Turns a stream address into the text options it is opened with. KindOfAddress sorts the address
// by its prefix, with isFileStream overruling the prefix, and StreamOptionsFor puts the kind's
// whitelist into a common list and adds certificate options for HTTPS.
AddressKind KindOfAddress(const std::string& address, bool isFileStream) {
    if (!isFileStream) {
        if (address.rfind("rtsp://", 0) == 0) return AddressKind::Rtsp;
        if (address.rfind("https://", 0) == 0) return AddressKind::Https;
        if (address.rfind("http://", 0) == 0) return AddressKind::Http;
    }
    return AddressKind::File;
}

const char* ProtocolWhitelist(AddressKind kind) {
    switch (kind) {
        case AddressKind::Rtsp: return "rtsp,rtp,tcp,udp,tls";
        case AddressKind::Http:
        case AddressKind::Https: return "http,https,tcp,tls";
        case AddressKind::File: return "file";
    }
    return "file";
}

std::vector<std::pair<std::string, std::string>> StreamOptionsFor(AddressKind kind, bool allowSelfSigned) {
    // FFmpeg takes the values as text. The time-outs are in microseconds, so 10000000 is 10
    // seconds, and a max_delay of 100000 is 0.1 second.
    std::vector<std::pair<std::string, std::string>> o = {
        {"tcp_nodelay", "1"},
        {"rw_timeout", "10000000"},
        // The socket time-out of the RTSP, HTTP and TCP protocols, in microseconds.
        {"timeout", "10000000"},
        {"buffer_size", "10000000"},
        {"threads", "auto"},
        {"sync", "video"},
        {"fflags", "discardcorrupt"},
        {"rtsp_transport", "tcp"},
        {"max_delay", "100000"},
        {"flags", "low_delay"},
        {"framerate", "20"},
        {"protocol_whitelist", ProtocolWhitelist(kind)},
    };
    if (kind == AddressKind::Https) {
        // With tls_verify at 0 no certificate is checked, so ca_file is needed just for the other
        // case.
        if (allowSelfSigned) {
            o.emplace_back("tls_verify", "0");
        } else {
            o.emplace_back("tls_verify", "1");
            o.emplace_back("ca_file", kSystemCaFile);
        }
    }
    return o;
}

}  // namespace live
