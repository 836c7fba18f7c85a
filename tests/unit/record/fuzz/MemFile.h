// Fuzz input bytes as a file of their own (a memory file), named by a path that the code under
// test opens like any other.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MemFile {
    int fd = -1;
    std::string path;
    MemFile(const uint8_t* data, size_t size) {
        fd = memfd_create("fuzz", MFD_CLOEXEC);
        if (fd < 0) return;
        size_t done = 0;
        while (done < size) {
            ssize_t w = ::write(fd, data + done, size - done);
            if (w <= 0) {
                ::close(fd);
                fd = -1;
                return;
            }
            done += static_cast<size_t>(w);
        }
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() {
        if (fd >= 0) ::close(fd);
    }
    // The file's bytes as they are now.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        if (fd < 0) return out;
        uint8_t buf[65536];
        for (off_t off = 0;;) {
            const ssize_t r = ::pread(fd, buf, sizeof buf, off);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
            off += r;
        }
        return out;
    }
};
