// The Prologix protocol's pure parts on any input: the host line reader
// keeps to its room and undoes the escapes, and the command-byte model
// never writes past its text or leaves a refused sequence addressed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "prologix_proto.h"

namespace {
void check(bool f) {
    if (!f) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The bytes as a host's stream.
    pl_line_reader r;
    for (std::size_t i = 0; i < size;) {
        pl_line_reader::event ev = pl_line_reader::evNone;
        const std::size_t k = r.feed(data + i, size - i, ev);
        check(k >= 1 && k <= size - i);
        i += k;
        if (ev == pl_line_reader::evCommand) check(r.size() <= pl_line_reader::cCommandMax);
        check(r.size() <= pl_line_reader::cDataMax);
    }

    // Data escaped and read back is the same data, in one line.
    if (size > 0 && size <= pl_line_reader::cDataMax) {
        std::string esc(2 * size + 1, '\0');
        std::size_t n = pl_escape(data, size, reinterpret_cast<uint8_t*>(&esc[0]));
        esc[n++] = '\n';
        pl_line_reader back;
        pl_line_reader::event ev = pl_line_reader::evNone;
        const std::size_t k = back.feed(reinterpret_cast<const uint8_t*>(esc.data()), n, ev);
        check(k == n && ev == pl_line_reader::evData && back.size() == size);
        check(std::string(reinterpret_cast<const char*>(back.line()), size) ==
              std::string(reinterpret_cast<const char*>(data), size));
    }

    // The bytes as command bytes, then a write and a read, on both adapters.
    for (int ar = 0; ar < 2; ++ar) {
        pl_model m;
        m.set_own(pl_addr{30, false, 0});
        m.set_ar488(ar != 0);
        pl_text t;
        for (std::size_t i = 0; i < size; ++i) {
            t.clear();
            if (!m.command(data[i], t)) check(m.listeners() == 0 && !m.polling() && !m.talker_is_own());
            check(t.size() >= 0 && t.size() < pl_text::kRoom);
        }
        t.clear();
        m.command_end(t);
        bool fPoll = false;
        if (!m.write_begin(t)) check(m.listeners() == 0);
        const uint8_t ch = size ? data[0] : 0;
        if (!m.read_begin(size % 3, ch, size % 5 != 0, size % 7 == 0, t, fPoll)) check(m.listeners() == 0);
        check(t.size() < pl_text::kRoom);
    }
    return 0;
}
