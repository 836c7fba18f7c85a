// Floor 1, platform/ (includes nothing of ours).
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace platform {

// Pointers obtained from symbol() therefore stay usable after this object is gone, though nothing
// is left to unload the module with.
DynamicLibrary::~DynamicLibrary() = default;

bool DynamicLibrary::open(const std::string& path) {
    error_.clear();
    if (path.empty() || path.front() != '/') {
        error_ = "not an absolute path: " + path;
        return false;
    }
    // Comes after the path check, so a rejected path leaves the current module loaded, while a
    // failed dlopen leaves none.
    close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = dlerror();
        error_ = e ? e : ("cannot load " + path);
        return false;
    }
    path_ = path;
    return true;
}

void DynamicLibrary::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    path_.clear();
}

void* DynamicLibrary::symbol(const char* name) {
    if (!handle_) {
        error_ = "module not loaded";
        return nullptr;
    }
    // Clears any stale message, so that the dlerror() below can only speak of this lookup.
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
        const char* e = dlerror();
        error_ = e ? e : (std::string("missing export ") + name);
    }
    return p;
}

namespace {

bool TrustedEntry(const std::string& path, bool folder, std::string& reason) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = "cannot read " + path;
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        reason = path + (folder ? " is not a folder" : " is not a regular file");
        return false;
    }
    // One write bit is enough to refuse: mode 0775 & 0022 leaves 0020, while 0755 & 0022 leaves 0.
    // It applies to folders too, since whoever can write to a folder can replace the files in it.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = path + " is writable by group or others";
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        reason = path + " belongs to another user";
        return false;
    }
    return true;
}

}  // namespace

// The file is checked first, so when both entries fail, reason speaks of the file.
bool IsTrustedModuleFile(const std::string& path, std::string& reason) {
    const std::filesystem::path p(path);
    if (!p.is_absolute()) {
        reason = "not an absolute path: " + path;
        return false;
    }
    return TrustedEntry(p.string(), false, reason) && TrustedEntry(p.parent_path().string(), true, reason);
}

}  // namespace platform
