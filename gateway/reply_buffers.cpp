// The kept reply buffers: a few, bounded in count and bytes, under a lock,
// since the bus side takes them and the network side gives them back.
#include "reply_buffers.h"

#include <mutex>

namespace {
// As many buffers as reads in flight at once; all of them together at most
// cKeptBytes, so idle buffers never hold much memory.
constexpr std::size_t cKeptMax = 4;
constexpr std::size_t cKeptBytes = 32u << 20;

struct kept_buffers {
    std::mutex mu;
    std::vector<uint8_t> a[cKeptMax];
    std::size_t n = 0;
    std::size_t bytes = 0;
};

kept_buffers& kept() {
    static kept_buffers k;
    return k;
}
}  // namespace

std::vector<uint8_t> take_reply_buffer(std::size_t n) {
    std::vector<uint8_t> v;
    if (n >= cReplyKeepFrom) {
        kept_buffers& k = kept();
        std::lock_guard<std::mutex> lk(k.mu);
        // The last given back first: its memory is the likeliest in cache.
        if (k.n) {
            v.swap(k.a[--k.n]);
            k.bytes -= v.capacity();
        }
    }
    v.resize(n);
    return v;
}

void give_reply_buffer(std::vector<uint8_t>& v) {
    std::vector<uint8_t> gone;  // declared before the lock: one not kept is freed after the unlock
    gone.swap(v);
    if (gone.capacity() < cReplyKeepFrom) return;
    kept_buffers& k = kept();
    std::lock_guard<std::mutex> lk(k.mu);
    if (k.n == cKeptMax || k.bytes + gone.capacity() > cKeptBytes) return;
    k.bytes += gone.capacity();
    k.a[k.n++].swap(gone);
}
