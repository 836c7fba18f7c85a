#include "RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool ReadRegularFile(const std::string& path, int64_t maxBytes, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open";
        return false;
    }
    // A pipe, a device or a folder is refused before it is opened: opening a pipe waits for a writer.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open";
        return false;
    }
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) error = "not a regular file";
    if (ok && st.st_size > maxBytes) {
        ok = false;
        error = "file too large";
    }
    if (ok) {
        // Read to the end, never past the limit, whatever the size said a moment ago.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        size_t done = 0;
        while (ok) {
            if (done == bytes.size()) {
                if (static_cast<int64_t>(bytes.size()) > maxBytes) break;
                bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, static_cast<size_t>(maxBytes) + 1));
            }
            const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                ok = false;
                error = "cannot read";
            }
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        bytes.resize(done);
        if (ok && static_cast<int64_t>(done) > maxBytes) {
            ok = false;
            error = "file too large";
        }
    }
    ::close(fd);
    if (!ok) bytes.clear();
    return ok;
}

