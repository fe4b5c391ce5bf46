#pragma once

#include <cstdint>
#include <string>

namespace tavoro::base {

// A region of memory another process can map too: a named POSIX shared-memory object, or a file
// on disk when the name is a "file://" URL. The object that creates a named region removes its
// name when it closes; mappings made so far stay valid.
class SharedMemory {
public:
    using handle_type = int;  // a file descriptor; -1 when none
    static constexpr handle_type kInvalidHandle = -1;

    // Access modes of open(): 1 is read-write, anything else read-only.
    static constexpr int kReadWrite = 1;
    // Result of an opening operation on an object that has already opened a region.
    static constexpr int kAlreadyOpened = 17;

    // Stores the size and derives the platform name and the kind; opens nothing. "abc" names
    // the region "SHM_abc"; "file:///tmp/x" names the file /tmp/x.
    SharedMemory(const std::string& name, uint64_t size);
    ~SharedMemory();

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The opening operations return 0 on success, kAlreadyOpened when this object has opened a
    // region before, or a negated errno value.
    //
    // Creates the region (or attaches to an existing one of that name) read-write and maps it.
    // The permission bits are not used: the region is private to the user.
    int create(uint32_t permissions);
    // As create(), without mapping a view.
    int createMappingOnly();
    // Opens the region in the given mode and maps it; the region must exist unless a file-backed
    // region is opened read-write, which creates its file.
    int open(int mode);

    // Unmaps and closes. A named region created by this object loses its name; a file-backed
    // region's file is deleted when this object had opened it or when forceDestroy is set.
    void close(bool forceDestroy = false);

    bool isOpen() const;
    void* get() const { return m_mem; }
    uint64_t size() const { return m_size; }
    const std::string& name() const { return m_name; }
    // Whether this object made the named region (rather than attaching to one of that name).
    bool createdHere() const { return m_created; }

    // The descriptor of a named region, kInvalidHandle when there is none (file-backed regions
    // have none to give).
    handle_type handle() const { return m_fd; }
    // Takes the descriptor out of the object: the caller owns it, and close() no longer closes
    // it. The mapping stays until close().
    handle_type releaseHandle();

private:
    enum class Kind : int32_t { kNamed = 0, kFileBacked = 1 };

    int openInternal(int mode, bool mapView);
    int openNamed(int mode);
    int openFile(int mode);
    // Closes what a failed opening left and returns -err.
    int fail(int err);

    void* m_mem = nullptr;
    handle_type m_fd = kInvalidHandle;    // the shared-memory object of a named region
    handle_type m_file = kInvalidHandle;  // the open file of a file-backed region
    bool m_opened = false;
    bool m_created = false;  // this object created the named region, so it removes the name
    std::string m_name;
    uint64_t m_size = 0;
    Kind m_kind = Kind::kNamed;
};

}  // namespace tavoro::base
