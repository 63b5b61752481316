// The broker link's frames, checked against the byte layout both programs agree on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vellix/common/link.hpp"

namespace {

// Two connected stream sockets: bytes put into a are read from b, and the destructor closes both.
struct Pair {
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        ::close(a);
        ::close(b);
    }
    void put(std::string_view bytes) { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
};

// Takes ints because a value such as 0xEA does not fit a signed char in a braced list. Zero bytes
// are kept, which a string literal taken as a C string would cut off.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int v : list) s.push_back(static_cast<char>(v));
    return s;
}

TEST(LinkFrames, TextFrameHeaderIsLengthThenTypeZero) {
    boost::json::object m;
    m["t"] = "join";
    m["l"] = 7;
    auto f = vellix::text_frame(m);
    ASSERT_TRUE(f);
    std::string json = R"({"t":"join","l":7})";
    // The length counts the type byte as well: the JSON has 18 characters, so the header is 19, 0,
    // 0, 0 and then type 0.
    EXPECT_EQ(f->substr(0, 5), bytes({int(json.size() + 1), 0, 0, 0, 0}));
    EXPECT_EQ(f->substr(5), json);
}

TEST(LinkFrames, ListenerNumber60000TravelsAs60EA) {
    auto f = vellix::data_frame(vellix::data_pcm16, 60000, "xy");
    ASSERT_TRUE(f);
    // Length 6 is the type, the kind, two bytes of listener number and two of data. The number
    // goes low byte first, like the length: 60000 is 0xEA60, sent as 0x60, 0xEA.
    EXPECT_EQ(*f, bytes({6, 0, 0, 0, 1, 1, 0x60, 0xEA, 'x', 'y'}));
    auto d = vellix::listener_data(std::string_view(*f).substr(5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, 1);
    EXPECT_EQ(d->listener, 60000u);
    EXPECT_EQ(d->data, "xy");
    EXPECT_EQ(vellix::listener_data(bytes({2, 1, 0}))->data, "");  // kind and number alone: empty data
    EXPECT_FALSE(vellix::listener_data(bytes({2, 1})));            // two bytes or fewer: ignored
}

TEST(LinkFrames, LargestPayloadFitsAndOneMoreDoesNot) {
    // With the type byte this payload makes a length of 1048576, or 0x00100000, the largest
    // allowed; the bytes checked below are that number, low byte first.
    EXPECT_TRUE(vellix::frame(0, std::string(1048575, 'a')));
    EXPECT_FALSE(vellix::frame(0, std::string(1048576, 'a')));
    auto f = vellix::frame(0, std::string(1048575, 'a'));
    EXPECT_EQ(f->substr(0, 4), bytes({0x00, 0x00, 0x10, 0x00}));
}

TEST(LinkFrames, SplitAndJoinedReceivesGiveWholeFramesInOrder) {
    Pair p;
    // The last five bytes are a frame built by hand: length 1, type 0 and no payload.
    std::string all = *vellix::frame(0, R"({"t":"a"})") + *vellix::frame(1, bytes({2, 5, 0, 9})) + bytes({1, 0, 0, 0, 0});
    std::thread writer([&] {
        // Seven bytes are the five of the header and two of the payload, so the first frame is
        // split in both parts. Its tail then arrives together with the other two frames, and the
        // reader must not lose what follows a frame's end.
        for (char c : all.substr(0, 7)) p.put(std::string(1, c));  // first frame byte by byte
        p.put(all.substr(7));                                        // the rest at once
        ::shutdown(p.a, SHUT_WR);
    });
    vellix::FrameReader reader;
    std::uint8_t type;
    std::string payload;
    ASSERT_TRUE(reader.read(p.b, type, payload));
    EXPECT_EQ(type, 0);
    EXPECT_EQ(payload, R"({"t":"a"})");
    ASSERT_TRUE(reader.read(p.b, type, payload));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(payload, bytes({2, 5, 0, 9}));
    ASSERT_TRUE(reader.read(p.b, type, payload));  // length 1: the type alone
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(payload.empty());
    EXPECT_FALSE(reader.read(p.b, type, payload));  // end of stream
    writer.join();
}

TEST(LinkFrames, BadLengthsEndTheLink) {
    // Zero leaves no room even for the type byte, and 0x00100001 is 1048577, one above the largest
    // length.
    for (std::string head : {bytes({0, 0, 0, 0, 0}), bytes({0x01, 0x00, 0x10, 0x00, 0})}) {
        Pair p;
        p.put(head);  // the connection stays open: the reader must not wait for more
        vellix::FrameReader reader;
        std::uint8_t type;
        std::string payload;
        EXPECT_FALSE(reader.read(p.b, type, payload));
    }
}

TEST(LinkFrames, MessagesNeedAnObjectWithAStringKind) {
    EXPECT_TRUE(vellix::message_of(R"({"x":1,"t":"hello"})"));
    for (const char* bad : {"[1]", R"({"t":1})", "{", R"({"x":"y"})", "\"t\""}) EXPECT_FALSE(vellix::message_of(bad)) << bad;
}

TEST(LinkFrames, WritingToAGoneLinkFailsAndShutsItDown) {
    Pair p;
    EXPECT_TRUE(vellix::write_frame(p.a, *vellix::frame(0, "{}")));
    ::close(p.b);
    // Without a new descriptor here the destructor would close a number that is already closed, or
    // that something else has been given since.
    p.b = ::dup(p.a);  // keep the destructor balanced
    ::shutdown(p.a, SHUT_RDWR);
    // The failure has to come back as a result: a SIGPIPE left at its default would end the whole
    // test program.
    EXPECT_FALSE(vellix::write_frame(p.a, *vellix::frame(0, "{}")));
    EXPECT_FALSE(vellix::write_frame(-1, "x"));
}

}  // namespace
