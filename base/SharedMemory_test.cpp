/*
 * Runs SharedMemory against real shared-memory objects and files, then checks two sides of the
 * result: the bytes seen through the mapping and the entry left in the file system. Regions are
 * made with create or createMappingOnly, joined by name through further objects or a forked child,
 * and given up with close or by leaving scope. The fixture at the end repeats this for regions
 * named by a file URL, where the backing store is an ordinary file in a temporary directory.
 * Errors are expected as negative errno values, apart from the class's own kAlreadyOpened.
 */
#include "base/SharedMemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/TempDir.h"

namespace tavoro::base {
namespace {

constexpr uint64_t kSize = 8192;

// A region name no other test (or test process) uses.
std::string uniqueName() {
    // The process id separates test binaries running at once, and the counter separates calls
    // within one process: process 4321 gets nimbrel_test_4321_0, then nimbrel_test_4321_1. The
    // counter is atomic, so calls from several threads still differ.
    static std::atomic<int> counter{0};
    return "nimbrel_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A failed stat for whatever reason counts as absent, not just a missing entry.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Linux shows POSIX shared-memory objects as files under /dev/shm. The name is used as given, so a
// caller whose name has a slash must pass the escaped form, as the %2F check below does.
std::string shmEntry(const std::string& name) {
    return "/dev/shm/SHM_" + name;
}

TEST(SharedMemory, NamesAndKinds) {
    struct Case {
        const char* given;
        const char* platformName;
    };
    // The expected names show that a file URL is reduced to a plain path: the scheme and a
    // localhost host are dropped, doubled and trailing slashes removed and percent escapes
    // decoded. Other text just gets the SHM_ prefix, the empty name included.
    const Case cases[] = {
        {"abc", "SHM_abc"},
        {"xfile://a", "SHM_xfile://a"},  // the URL prefix counts only at the start
        {"", "SHM_"},
        {"file:///tmp//nimbrel/a/", "/tmp/nimbrel/a"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"file:///tmp/with%20space", "/tmp/with space"},
        {"file://otherhost/x", ""},  // no local path: nothing can be opened
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        SharedMemory mem(c.given, kSize);
        EXPECT_EQ(mem.name(), c.platformName);
        EXPECT_EQ(mem.size(), kSize);
        // Construction only works out the name and size; nothing is opened or mapped until open or
        // create is called.
        EXPECT_FALSE(mem.isOpen());
        EXPECT_EQ(mem.get(), nullptr);
    }
    SharedMemory remote("file://otherhost/x", kSize);
    EXPECT_EQ(remote.open(0), -ENOENT);

    // A '/' inside a name is escaped in the shared-memory object's name.
    const std::string base = uniqueName();
    // name() keeps the slash as given, while the entry on disk has it escaped, because a slash
    // would otherwise act as a directory separator.
    SharedMemory slashed(base + "/x", kSize);
    EXPECT_EQ(slashed.name(), "SHM_" + base + "/x");
    ASSERT_EQ(slashed.create(0600), 0);
    EXPECT_TRUE(exists(shmEntry(base + "%2Fx")));
    slashed.close();
    EXPECT_FALSE(exists(shmEntry(base + "%2Fx")));
}

TEST(SharedMemory, ObjectsWithOneNameShareBytes) {
    const std::string name = uniqueName();
    {
        SharedMemory a(name, kSize);
        ASSERT_EQ(a.create(0600), 0);
        EXPECT_TRUE(a.isOpen());
        EXPECT_TRUE(exists(shmEntry(name)));
        // A second create or open on an open object is refused and leaves the first mapping in
        // place; the writes through it below depend on that.
        EXPECT_EQ(a.create(0600), SharedMemory::kAlreadyOpened);
        EXPECT_EQ(a.open(0), SharedMemory::kAlreadyOpened);
        auto* pa = static_cast<char*>(a.get());
        ASSERT_NE(pa, nullptr);
        strcpy(pa, "from a");

        SharedMemory b(name, kSize);
        ASSERT_EQ(b.create(0600), 0);  // attaches to the existing region
        auto* pb = static_cast<char*>(b.get());
        EXPECT_STREQ(pb, "from a");
        // Offset 4096 is the middle of the 8192-byte region, so with 4 KiB pages this checks
        // sharing on the second page as well as the first.
        strcpy(pb + 4096, "from b");
        EXPECT_STREQ(pa + 4096, "from b");

        SharedMemory reader(name, kSize);
        ASSERT_EQ(reader.open(0), 0);
        EXPECT_STREQ(static_cast<char*>(reader.get()) + 4096, "from b");

        // A moved-to object owns the region, name removal included.
        SharedMemory moved(std::move(a));
        EXPECT_FALSE(a.isOpen());
        // The same address shows that the mapping itself changed hands and was not made anew.
        EXPECT_EQ(moved.get(), pa);
        // Closing the moved-from object must not remove the name, which now belongs to `moved`;
        // the next check would catch it.
        a.close();
        EXPECT_TRUE(exists(shmEntry(name)));
        moved.close();
        EXPECT_FALSE(exists(shmEntry(name)));
        // The others keep their mappings.
        EXPECT_STREQ(pb, "from a");
    }
    EXPECT_FALSE(exists(shmEntry(name)));
}

TEST(SharedMemory, ForkedChildSeesTheSameBytes) {
    const std::string name = uniqueName();
    SharedMemory parent(name, kSize);
    ASSERT_EQ(parent.create(0600), 0);
    auto* p = static_cast<char*>(parent.get());
    strcpy(p, "hello");

    // The child inherits the parent's mapping, but opens the region again by name so that the
    // lookup between processes is what gets tested.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SharedMemory child(name, kSize);
        // Failures are reported through the exit status, since a gtest failure recorded in the
        // child would not reach the parent. _exit also skips destructors, so the child does not
        // clean up the region its parent still uses.
        if (child.open(SharedMemory::kReadWrite) != 0) _exit(2);
        auto* c = static_cast<char*>(child.get());
        if (strcmp(c, "hello") != 0) _exit(3);
        strcpy(c + 100, "world");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended normally, so this is checked before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(p + 100, "world");
    parent.close();
    EXPECT_FALSE(exists(shmEntry(name)));
}

TEST(SharedMemory, OpeningFailuresLeaveNothingBehind) {
    const std::string name = uniqueName();
    SharedMemory missing(name, kSize);
    EXPECT_EQ(missing.open(0), -ENOENT);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(exists(shmEntry(name)));

    // A read-only view larger than the region is refused instead of faulting on access.
    SharedMemory small(name, 4096);
    ASSERT_EQ(small.create(0600), 0);
    SharedMemory large(name, kSize);
    // The view asks for 8192 bytes of a 4096-byte region.
    EXPECT_EQ(large.open(0), -EINVAL);
    EXPECT_EQ(large.get(), nullptr);

    // A zero-sized view cannot be mapped; the region the object created is removed again.
    const std::string zeroName = uniqueName();
    SharedMemory zero(zeroName, 0);
    EXPECT_EQ(zero.create(0600), -EINVAL);
    EXPECT_FALSE(zero.isOpen());
    EXPECT_FALSE(exists(shmEntry(zeroName)));
}

TEST(SharedMemory, HandleCanBeTakenOut) {
    const std::string name = uniqueName();
    SharedMemory mem(name, kSize);
    ASSERT_EQ(mem.createMappingOnly(), 0);
    EXPECT_EQ(mem.get(), nullptr);
    // A handle without a view is enough to count as open.
    EXPECT_TRUE(mem.isOpen());
    EXPECT_EQ(mem.createMappingOnly(), SharedMemory::kAlreadyOpened);

    const int fd = mem.releaseHandle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mem.handle(), SharedMemory::kInvalidHandle);
    // The descriptor can be taken once; from then on its new owner must close it.
    EXPECT_EQ(mem.releaseHandle(), SharedMemory::kInvalidHandle);
    EXPECT_FALSE(mem.isOpen());
    // close still removes the name, although the object has neither a view nor a handle left.
    mem.close();
    EXPECT_FALSE(exists(shmEntry(name)));

    // The caller's descriptor still reaches the memory after the object let go of it.
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
    void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    strcpy(static_cast<char*>(view), "still here");
    munmap(view, kSize);
    ::close(fd);

    // With a view, taking the handle keeps the view.
    SharedMemory mapped(uniqueName(), kSize);
    ASSERT_EQ(mapped.create(0600), 0);
    const int fd2 = mapped.releaseHandle();
    ASSERT_GE(fd2, 0);
    strcpy(static_cast<char*>(mapped.get()), "shared");
    // The seventh byte stays zero and terminates the six bytes read below.
    char buf[7] = {};
    ASSERT_EQ(pread(fd2, buf, 6, 0), 6);
    EXPECT_STREQ(buf, "shared");
    ::close(fd2);
}

class FileBackedSharedMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a path
        // built on an empty directory name.
        ASSERT_FALSE(mTmp.path().empty());
        mPath = mTmp.path() + "/region";
        // The doubled slash is deliberate: name() must still come out equal to mPath.
        mUrl = "file://" + mTmp.path() + "//region";
    }
    const nimbrel::testing::TempDir mTmp{"nimbrel_shm"};
    std::string mPath, mUrl;
};

TEST_F(FileBackedSharedMemory, ReadOnlyOpenOfAMissingFileCreatesNothing) {
    SharedMemory mem(mUrl, kSize);
    EXPECT_EQ(mem.name(), mPath);
    EXPECT_EQ(mem.open(0), -ENOENT);
    EXPECT_FALSE(mem.isOpen());
    EXPECT_FALSE(exists(mPath));
}

TEST_F(FileBackedSharedMemory, FileIsSharedAndDeletedByItsOpener) {
    SharedMemory writer(mUrl, kSize);
    ASSERT_EQ(writer.create(0600), 0);
    // A file-backed region offers no handle even while it is open, so there is nothing to release
    // either.
    EXPECT_EQ(writer.handle(), SharedMemory::kInvalidHandle);
    EXPECT_EQ(writer.releaseHandle(), SharedMemory::kInvalidHandle);
    struct stat st;
    ASSERT_EQ(stat(mPath.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
    strcpy(static_cast<char*>(writer.get()) + 10, "on disk");

    {
        SharedMemory reader(mUrl, kSize);
        ASSERT_EQ(reader.open(0), 0);
        EXPECT_STREQ(static_cast<char*>(reader.get()) + 10, "on disk");
    }
    // Every object that opened the file deletes it when it closes.
    EXPECT_FALSE(exists(mPath));
    // Unlinking a file removes only its name; the mapped contents last as long as the writer's
    // mapping.
    EXPECT_STREQ(static_cast<char*>(writer.get()) + 10, "on disk");
    writer.close();

    SharedMemory forced(mUrl, kSize);
    // The earlier file is already gone, so this call has to create a new one, this time without a
    // view.
    ASSERT_EQ(forced.createMappingOnly(), 0);
    EXPECT_TRUE(forced.isOpen());
    EXPECT_TRUE(exists(mPath));
    forced.close(true);
    EXPECT_FALSE(exists(mPath));
}

}  // namespace
}  // namespace tavoro::base
