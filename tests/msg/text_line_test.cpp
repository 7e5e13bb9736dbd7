// The text line that the printers and the trace fill: numbers as a stream
// prints them, the base handed back to the stream, long text not cut.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "umi.h"

namespace {

TEST(text_line, numbers_in_each_base_as_a_stream_prints_them) {
    // The minimum is spelled -2147483647 - 1 because 2147483648 does not fit a 32-bit int, so a
    // plain minus would negate a value of a wider type.
    const int32_t aiValues[] = {0, 7, 255, -1, -2147483647 - 1, 2147483647};
    const std::ios_base::fmtflags aBases[] = {std::ios_base::dec, std::ios_base::hex, std::ios_base::oct};
    for (std::ios_base::fmtflags base : aBases) {
        for (int32_t v : aiValues) {
            std::ostringstream want, got;
            want.setf(base, std::ios_base::basefield);
            got.setf(base, std::ios_base::basefield);
            // Signed and unsigned forms part ways only in decimal: -1 gives "-1 4294967295" there,
            // but "ffffffff ffffffff" in hex.
            want << v << ' ' << static_cast<uint32_t>(v);
            text_line l(got);
            l << v << ' ' << static_cast<uint32_t>(v);
            l.write();
            SCOPED_TRACE(want.str());
            EXPECT_EQ(got.str(), want.str());
        }
    }
}

TEST(text_line, leaves_the_stream_in_its_last_base) {
    std::ostringstream os;
    {
        text_line l(os);
        // The base chosen on the line must have reached os by the end of this scope, so the plain
        // 255 after it prints as ff.
        l.hex() << 255u;
        l.write();
    }
    os << ' ' << 255;
    {
        text_line l(os);
        l.dec() << 10u;
        l.end();
    }
    os << 255;
    EXPECT_EQ(os.str(), "ff ff10\n255");
}

TEST(text_line, a_line_longer_than_its_room_arrives_whole) {
    std::ostringstream os;
    const std::string sLong(text_line::kRoom * 2 + 7, 'x');
    text_line l(os);
    // Filling kRoom characters singly makes the long string and the number both start beyond that
    // mark.
    for (int i = 0; i < text_line::kRoom; ++i) l.put('a');
    l << sLong.c_str() << 12345u;
    l.end();
    EXPECT_EQ(os.str(), std::string(text_line::kRoom, 'a') + sLong + "12345\n");
}

}  // namespace
