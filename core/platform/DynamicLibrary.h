// Floor 1, platform/ (includes nothing of ours).
// Run-time loading of modules by absolute path (never through the library search path).
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();  // does not unload: modules stay loaded until the process ends unless close() is called
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // path must be absolute. Answers false, with last_error() saying why, otherwise.
    bool open(const std::string& path);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    void* symbol(const char* name);
    template <class F>
    F function(const char* name) { return reinterpret_cast<F>(symbol(name)); }
    const std::string& last_error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    void* handle_ = nullptr;
    std::string path_;
    std::string error_;
};

// Whether the module at path may be loaded: an absolute path to a regular file, where neither the
// file nor its folder is writable by group or others, and each is owned by root or by this
// process's user. reason says why not.
bool IsTrustedModuleFile(const std::string& path, std::string& reason);

}  // namespace platform
