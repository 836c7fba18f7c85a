// zelmor install-advanced [--gpu] [--model FILE]: lays the advanced plate detector into the base
// folder, as the client does when the core asks for its files.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "AdvancedInstall.h"
#include "Commands.h"
#include "Options.h"
#include "platform/Platform.h"

namespace fs = std::filesystem;

namespace {

// Copied into each build's folder, so the CPU and the GPU module each have the runtime library
// beside them.
const char* const kRuntime = "libonnxruntime.so.1";
const char* const kDefaultModel = "models/ch_PP-OCRv4_det_infer.onnx";

// Follows the kernel's link to the running program, so the result doesn't depend on how the
// program was called or on the current folder. If the link can't be read, the path is empty.
fs::path ExeFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// Folders and files that only their owner may change: the core refuses modules others could
// have written.
bool MakeFolder(const fs::path& p, std::string& error) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (!ec) fs::permissions(p, fs::perms(0755), ec);
    if (ec) error = "cannot create " + p.string() + ": " + ec.message();
    return !ec;
}

// Creates the target's folder, replaces an older copy, then sets the mode explicitly, since
// copying would carry over whatever mode the source has. Each step runs only if the one before it
// succeeded, so error names the first failure.
bool CopyFile(const fs::path& from, const fs::path& to, fs::perms mode, std::string& error) {
    std::error_code ec;
    if (!MakeFolder(to.parent_path(), error)) return false;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(to, mode, ec);
    if (ec) error = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
    return !ec;
}

// Writes a small file whose presence is the signal.
bool WriteMarker(const fs::path& p, std::string& error) {
    if (!MakeFolder(p.parent_path(), error)) return false;
    FILE* f = std::fopen(p.c_str(), "w");
    if (!f) {
        error = "cannot write " + p.string();
        return false;
    }
    std::fputs("1\n", f);
    std::fclose(f);
    return true;
}

}  // namespace

// Returns the first candidate that holds an img_processing_cpu folder, with the ".." parts
// resolved, or an empty string. That subfolder is the test because InstallAdvanced copies the CPU
// build in each case.
std::string AdvancedModulesFolder() {
    const fs::path exe = ExeFolder();
    // The build tree keeps them beside bin/; an installed tree under its library folder.
    const std::vector<fs::path> candidates = {exe / ".." / "advanced", exe / ".." / ZELMOR_INSTALL_LIBDIR / "advanced"};
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::is_directory(c / "img_processing_cpu", ec)) return fs::canonical(c, ec).string();
    return {};
}

// Copies modules, then models, then markers, and stops at the first failure. Files already copied
// stay in place, but a failed first install has no v3.txt. Running it again overwrites what is
// there, so it can be repeated.
bool InstallAdvanced(const std::string& base, const AdvancedInstallOptions& o, std::string& error) {
    const std::string from = AdvancedModulesFolder();
    if (from.empty()) {
        error = "the advanced detector modules are not built (no advanced/ folder beside the zelmor program)";
        return false;
    }
    // A relative base is taken from the current folder.
    const fs::path src(from), dst = fs::absolute(base);
    struct Build {
        const char* folder;
        const char* module;
    };
    // The GPU build is an addition, not a replacement: with o.gpu set, both are installed.
    std::vector<Build> builds = {{"img_processing_cpu", "libZelmor.Image.Processing.Advanced.CPU.so"}};
    if (o.gpu) builds.push_back({"img_processing_gpu", "libZelmor.Image.Processing.Advanced.GPU.so"});
    for (const Build& b : builds) {
        if (!CopyFile(src / b.folder / b.module, dst / b.folder / b.module, fs::perms(0755), error) ||
            !CopyFile(src / b.folder / kRuntime, dst / b.folder / kRuntime, fs::perms(0755), error))
            return false;
    }
    // A model given by the user takes the place of the bundled one. Either way the same file is
    // copied twice, once under each of the two names below, and mode 0644 leaves it readable to
    // all but writable only by its owner.
    const fs::path model = o.model.empty() ? src / kDefaultModel : fs::path(o.model);
    for (const char* name : {"jp_plate_yolov7_lite.onnx", "jp_plate_yolov7_lite_640.onnx"})
        if (!CopyFile(model, dst / "models" / name, fs::perms(0644), error)) return false;
    // The markers last: the core takes the files as present once v3.txt is there.
    if (o.gpu && !WriteMarker(dst / "img_processing_gpu" / "gpu.txt", error)) return false;
    // gpu.txt is written before this one, so by the time v3.txt appears the GPU marker is already
    // there if it was asked for.
    return WriteMarker(dst / "img_processing_cpu" / "v3.txt", error);
}

namespace {

// Returns 2 for bad arguments and 1 for a failed install. --model as the last word has no value
// and falls through to the usage text.
int RunInstallAdvanced(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string err;
    if (!ApplyGlobalOptions(args, err)) {
        std::fprintf(stderr, "install-advanced: %s\n", err.c_str());
        return 2;
    }
    AdvancedInstallOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--gpu") o.gpu = true;
        else if (args[i] == "--model" && i + 1 < args.size()) o.model = args[++i];
        else {
            std::fprintf(stderr, "usage: zelmor install-advanced [--gpu] [--model FILE.onnx] [global options]\n");
            return 2;
        }
    }
    const std::string base = platform::BaseFolder();
    if (!InstallAdvanced(base, o, err)) {
        std::fprintf(stderr, "install-advanced: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(stderr, "install-advanced: the advanced plate detector%s is in %s\n", o.gpu ? " (with the GPU build)" : "",
                 base.c_str());
    return 0;
}

}  // namespace

ZELMOR_COMMAND(install_advanced, "install-advanced", "[--gpu] [--model FILE.onnx]",
               "lays the advanced plate detector into the base folder, as the client's download does",
               RunInstallAdvanced);
