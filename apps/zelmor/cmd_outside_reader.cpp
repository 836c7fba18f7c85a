// zelmor outside-reader: an outside recognition service on standard input and output, for
// `zelmor watch --outside-reader`. Each input line is an image request; each answer line gives the
// best plate the plate engine reads in the image, or notFound.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Commands.h"
#include "EventJson.h"
#include "FlatJson.h"
#include "Options.h"
#include "base/GlobalProvider.h"
#include "base/WrapperFunctions.h"
#include "client/CameraWrapper.h"

namespace {

// The answer line for one request line; false with err for a line that is no request.
bool AnswerRequest(const std::string& line, std::string& answer, std::string& err) {
    FlatJsonObject o;
    if (!ParseFlatJson(line, o, err)) return false;
    // vaIndex and plateIndex start from -1 and 0 because only detectionIndex and image are
    // required to be present.
    long long vaIndex = -1, detectionIndex = 0, plateIndex = 0;
    std::string image;
    if (!o.count("detectionIndex") || !o.count("image")) {
        err = "detectionIndex or image missing";
        return false;
    }
    if (!JsonInt(o, "vaIndex", INT32_MIN, INT32_MAX, vaIndex, err) ||
        !JsonInt(o, "detectionIndex", INT32_MIN, INT32_MAX, detectionIndex, err) ||
        !JsonInt(o, "plateIndex", INT32_MIN, INT32_MAX, plateIndex, err) || !JsonText(o, "image", image, err))
        return false;
    std::optional<std::vector<uint8_t>> jpeg = base64_decode(image);
    if (!jpeg) {
        err = "image is not base64";
        return false;
    }
    // The three numbers are echoed so that the asker can match the answer to its request. The
    // doubled brace is fmt's way to write a single one, and the object stays open for both endings
    // below.
    const std::string head =
        fmt::format("{{\"vaIndex\": {}, \"detectionIndex\": {}, \"plateIndex\": {}", vaIndex, detectionIndex, plateIndex);
    const auto plates = Zelmor_ALPR_Core::CSharpWrapper::Recognition(&*jpeg);
    // Points into the list held by plates, so plates must live until the answer is written.
    const Zelmor_ALPR_Core::LicensePlateRecognitionResult2* best = nullptr;
    // A null result counts as no plate. Readings without text are passed over, and the strict
    // comparison keeps the earlier of two equally confident ones.
    if (plates)
        for (const auto& p : *plates)
            if (!p.licensePlateNumber.empty() && (!best || p.confidence > best->confidence)) best = &p;
    if (!best) {
        answer = head + ", \"confidence\": 0, \"notFound\": true}";
        return true;
    }
    // The engine's confidence is multiplied by 100, so 0.873 is written as 87.3.
    answer = head + fmt::format(", \"text\": {}, \"confidence\": {:.1f}, \"plateWidth\": {}, \"px\": {}, \"py\": {}}}",
                                JsonString(best->licensePlateNumber), best->confidence * 100, best->width, best->x,
                                best->y);
    return true;
}

// Starts the engine once and then serves requests until standard input ends, so the asker stops it
// by closing the pipe. Returns 2 for bad arguments, and 1 if the engine didn't start or at least
// one line was skipped.
int RunOutsideReader(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "zelmor outside-reader: %s\n", err.c_str());
        return 2;
    }
    if (!args.empty()) {
        std::fprintf(stderr, "usage: zelmor outside-reader [global options]\n");
        return 2;
    }
    // Without a country flag, the country mode of the watch that started this reader.
    if (!GlobalProvider::IsVietnamCountryCode && !GlobalProvider::IsPhilipinCountryCode &&
        !GlobalProvider::IsJapaneseCountryCode) {
        // Read only when the global options set no country. An unset variable or a value other
        // than jp and ph means Vietnam. The flags are set before InitAll starts the engine.
        const char* c = std::getenv("ZELMOR_COUNTRY");
        const std::string country = c ? c : "vn";
        if (country == "jp") GlobalProvider::IsJapaneseCountryCode = true;
        else if (country == "ph") GlobalProvider::IsPhilipinCountryCode = true;
        else GlobalProvider::IsVietnamCountryCode = true;
    }
    Zelmor_ALPR_Core::CSharpWrapper::InitAll(true, false);
    // Whether the start worked is read from this flag, as InitAll's call yields nothing that is
    // checked.
    if (!GlobalVedi::VediFunctions::IsInitLibSuccessful.load()) {
        std::fprintf(stderr, "zelmor outside-reader: the plate engine did not start (see the log: %s)\n",
                     GlobalVedi::VediFunctions::CurrentLogPath().c_str());
        return 1;
    }
    std::string line;
    long lineNo = 0, bad = 0;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        // Blank lines, including a lone carriage return, are passed over without counting as bad,
        // but they do count in the line number.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string answer;
        // A refused line gets no answer on standard output, so answers can't be paired with
        // requests by counting lines; the echoed numbers serve for that.
        if (!AnswerRequest(line, answer, err)) {
            std::fprintf(stderr, "zelmor outside-reader: line %ld: %s, skipped\n", lineNo, err.c_str());
            ++bad;
            continue;
        }
        std::fputs(answer.c_str(), stdout);
        std::fputc('\n', stdout);
        // Output to a pipe is buffered in blocks, so without this an asker waiting for its answer
        // before sending more would wait forever.
        std::fflush(stdout);
    }
    Zelmor_ALPR_Core::CSharpWrapper::Exit();
    return bad ? 1 : 0;
}

}  // namespace

ZELMOR_COMMAND(outside_reader, "outside-reader", "[global options]",
               "answer `zelmor watch --outside-reader` requests on standard input with the plate engine's reading",
               RunOutsideReader);
