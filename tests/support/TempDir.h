#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nimbrel::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const char* prefix = "nimbrel") {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) {
            mPath = tmpl;
        }
    }
    ~TempDir() {
        if (!mPath.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace nimbrel::testing
