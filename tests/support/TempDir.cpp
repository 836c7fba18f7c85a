/*
 * Makes a uniquely named folder, then deletes its whole tree.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <system_error>

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelmor-test-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}
