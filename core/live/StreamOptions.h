// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
// The options a camera stream is opened with, and the protocols its address may reach.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace live {

enum class AddressKind { Rtsp, Http, Https, File };

// The kind of a stream address: rtsp://, http://, https:// (as the client layer decides network
// streams), anything else a local file.
AddressKind KindOfAddress(const std::string& address, bool isFileStream);

// The FFmpeg protocols an address of this kind may reach, nested ones included.
const char* ProtocolWhitelist(AddressKind kind);

// The options dictionary for opening the address, in order: the low-latency set, the time-outs,
// the protocol whitelist and, for HTTPS, the certificate check.
std::vector<std::pair<std::string, std::string>> StreamOptionsFor(AddressKind kind, bool allowSelfSigned);

// The system's trusted certificates.
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace live
