#pragma once
// A test buffer whose last byte lies just before an inaccessible page, with
// another inaccessible page before the buffer's pages: a write (or read)
// past the end faults at once. The slack between the front guard and the
// buffer start (less than a page) is filled and can be checked.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace test {

class guarded_buffer {
public:
    explicit guarded_buffer(size_t size, unsigned char fill = 0xA5) : size_(size), fill_(fill) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t data_pages = (size + page_ - 1) / page_;
        if (data_pages == 0) data_pages = 1;
        map_len_ = (data_pages + 2) * page_;
        void* m = mmap(nullptr, map_len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        map_ = static_cast<unsigned char*>(m);
        if (mprotect(map_ + page_, data_pages * page_, PROT_READ | PROT_WRITE) != 0) std::abort();
        data_start_ = map_ + page_;
        end_ = data_start_ + data_pages * page_;
        std::memset(data_start_, fill_, data_pages * page_);
    }
    ~guarded_buffer() { munmap(map_, map_len_); }
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    // size() bytes ending exactly at the rear guard page.
    char* data() { return reinterpret_cast<char*>(end_ - size_); }
    size_t size() const { return size_; }
    unsigned char fill() const { return fill_; }

    // True when nothing was written between the front guard and data().
    bool slack_intact() const {
        for (const unsigned char* p = data_start_; p < end_ - size_; ++p) {
            if (*p != fill_) return false;
        }
        return true;
    }

private:
    size_t size_;
    unsigned char fill_;
    size_t page_ = 0;
    size_t map_len_ = 0;
    unsigned char* map_ = nullptr;
    unsigned char* data_start_ = nullptr;
    unsigned char* end_ = nullptr;
};

}  // namespace test
