#pragma once
// A fresh temporary folder with the data folder inside it, and file operations a test can make
// fail the way a file held by another program does (tests run as root, so permission bits cannot).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "sync/deferred.h"
#include "sync/watcher.h"

namespace test_support {

// Paths whose rename (as destination) or deletion fails with `busy_errno`; shared with the hooks.
struct BusyFiles {
    std::mutex mutex;
    std::set<std::string> paths;
    int busy_errno = EBUSY;
    int fsync_errno = 0;  // non-zero: every flush fails with it

    static BusyFiles& get() {
        static auto* b = new BusyFiles;
        return *b;
    }
    bool busy(const char* path) {
        std::lock_guard lock(mutex);
        return paths.count(path) > 0;
    }
    static int rename(const char* from, const char* to) {
        if (get().busy(to)) {
            errno = get().busy_errno;
            return -1;
        }
        return ::rename(from, to);
    }
    // Asked before a create-only rename, which goes ahead on 0.
    static int rename_noreplace(const char*, const char* to) {
        if (get().busy(to)) {
            errno = get().busy_errno;
            return -1;
        }
        return 0;
    }
    static int unlink(const char* path) {
        if (get().busy(path)) {
            errno = get().busy_errno;
            return -1;
        }
        return ::unlink(path);
    }
    static int fsync(int fd) {
        if (get().fsync_errno != 0) {
            errno = get().fsync_errno;
            return -1;
        }
        return ::fsync(fd);
    }
};

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cindral-deferred-XXXXXX";
        root = std::filesystem::path(::mkdtemp(tmpl));
        data = root / "data";
        ::setenv("CDV_DESKTOP_DATA_DIR", data.c_str(), 1);
        BusyFiles& b = BusyFiles::get();
        {
            std::lock_guard lock(b.mutex);
            b.paths.clear();
        }
        b.busy_errno = EBUSY;
        b.fsync_errno = 0;
        deferred::test_hooks::set_file_ops_for_tests({&BusyFiles::rename, &BusyFiles::unlink, &BusyFiles::fsync, &BusyFiles::rename_noreplace});
        deferred::PENDING_TARGETS.reset_for_tests();
        watcher::OWN_WRITES.reset_for_tests();
    }
    void TearDown() override {
        deferred::test_hooks::set_file_ops_for_tests({});
        ::unsetenv("CDV_DESKTOP_DATA_DIR");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void set_busy(const std::filesystem::path& p, bool busy = true) {
        BusyFiles& b = BusyFiles::get();
        std::lock_guard lock(b.mutex);
        if (busy) {
            b.paths.insert(p.native());
        } else {
            b.paths.erase(p.native());
        }
    }
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names in `folder` (not recursive).
    static std::set<std::string> names(const std::filesystem::path& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename().native());
        return out;
    }

    std::filesystem::path root;
    std::filesystem::path data;
};

}  // namespace test_support
