// The router HTTP client and UPnP IGD against scripted SSDP and HTTP responders on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/version.hpp"
#include "vellix/portmap/portmap.hpp"

using namespace vellix::portmap;

namespace {

// Port 0, the default, lets the kernel choose a free port at bind; bound_port() then tells which
// one it was.
sockaddr_in loopback(const char* address = "127.0.0.1", int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Gives a useful answer after bind; before that the socket has no port to report.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// A web server on loopback: each request (read up to its Content-Length) gets the raw
// text the script returns, and the connection is closed.
struct Web {
    using Script = std::function<std::string(const std::string& request)>;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Script script;
    std::mutex lock;
    // Shared between the server's thread and the test, and guarded by `lock`.
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    std::thread thread;

    std::string host;

    explicit Web(Script s, const char* address = "127.0.0.1") : script(std::move(s)), host(address) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = loopback(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        // The socket is already listening when the port becomes known, so a client that uses url()
        // can connect even before the thread reaches its first accept.
        port = bound_port(fd);
        // On Linux the receive timeout of a listening socket also bounds accept, so the thread
        // looks at `done` about every 100 ms.
        timeval t{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        thread = std::thread([this] {
            while (!done) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                // The connection gets its own, longer limit: a client that stops in the middle of
                // a request holds the thread for two seconds at most per read.
                timeval rt{2, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
                std::string request;
                char buffer[4096];
                for (;;) {
                    auto end = request.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        // Only the text before the blank line is searched, so a Content-Length
                        // inside a body is not taken for the real one.
                        auto length = header(request.substr(0, end), "Content-Length");
                        // The 4 skips the blank line itself. Without a length the body counts as
                        // empty, and a plain GET is complete as soon as its headers are.
                        if (request.size() >= end + 4 + (length.empty() ? 0 : std::stoul(length))) break;
                    }
                    ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                    // A close or a timeout ends the reading, and whatever has arrived is recorded
                    // and handed to the script.
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard hold(lock);
                    // Recorded before the answer is sent, so a test that has its reply also finds
                    // the request.
                    seen.push_back(request);
                }
                // An empty answer sends nothing and just closes the connection, which is how a
                // test plays a device gone silent. MSG_NOSIGNAL matters when the client has
                // already hung up: the send then fails instead of ending the test program with
                // SIGPIPE.
                std::string answer = script(request);
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~Web() {
        done = true;
        // Joined before the listening socket is closed, as the thread still accepts on it.
        thread.join();
        ::close(fd);
    }
    std::vector<std::string> requests() {
        std::lock_guard hold(lock);
        return seen;
    }
    std::string url(const std::string& path) const { return "http://" + host + ":" + std::to_string(port) + path; }
};

// An SSDP responder on loopback answering every search with the given answers.
struct Ssdp {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    std::vector<std::string> answers;
    // Counts the search packets received. It also decides whether to answer, so a test that wants
    // the device found again sets it back to zero; being atomic, it can be changed while the
    // thread runs.
    std::atomic<int> searches{0};
    std::atomic<bool> done{false};
    std::thread thread;
    explicit Ssdp(std::vector<std::string> a) : answers(std::move(a)) {
        auto here = loopback();
        ::bind(fd, reinterpret_cast<sockaddr*>(&here), sizeof here);
        port = bound_port(fd);
        timeval t{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        thread = std::thread([this] {
            while (!done) {
                char buffer[2048];
                sockaddr_in peer{};
                socklen_t n = sizeof peer;
                if (::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &n) < 0) continue;
                // The first packet gets the answers, and the others are counted without a reply
                // until the count is reset.
                if (searches++ > 0) continue;  // one set of answers per exchange of three searches
                for (const auto& answer : answers)
                    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), n);
            }
        });
    }
    ~Ssdp() {
        done = true;
        thread.join();
        ::close(fd);
    }
};

std::string ok(const std::string& body, const std::string& type = "text/xml") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Wraps `values`, which is raw XML and not escaped here, in the response element of the action.
// The service type is fixed at WANIPConnection:2, the one Igd describes.
std::string soap_answer(const std::string& action, const std::string& values) {
    return ok("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
              action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">" + values + "</u:" +
              action + "Response></s:Body></s:Envelope>");
}

// A UPnP error travels as a SOAP fault with HTTP status 500; the number that tells the cause is
// the errorCode in the body, not the status.
std::string fault(int code) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
        "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>"
        "</s:Body></s:Envelope>";
    return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `extra` goes in front of the device element, where the tests put a URLBase.
std::string description(const std::string& services, const std::string& extra = "") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><serviceList>" +
           services + "</serviceList></device></root>";
}

// `control` is written as given, so a test can pass an absolute path, a relative one or a full URL
// on another host.
std::string service(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
           "</controlURL></service>";
}

std::string search_answer(const std::string& location,
                          const std::string& st = "urn:schemas-upnp-org:device:InternetGatewayDevice:2") {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: uuid:1::" + st +
           "\r\nLOCATION: " + location + "\r\n\r\n";
}

// Gives the action name of a SOAP request and an empty text for a request without that header,
// such as the GET of a description.
std::string action_of(const std::string& request) {
    auto soap = header(request, "SOAPAction");
    auto hash = soap.find('#');
    // The header value is in quotes, so the closing one is left off. For "urn:s#Act" with its
    // quotes the size is 11 and the hash is at 6, which leaves 11 - 6 - 2 = 3 characters: Act.
    return hash == std::string::npos ? "" : soap.substr(hash + 1, soap.size() - hash - 2);
}

// A scripted IGD: the description at /rootDesc.xml with a WANIPConnection:2 at /ctl/IPConn,
// and SOAP answers from `act` (action, request) -> raw answer.
struct Igd {
    using Act = std::function<std::string(const std::string& action, const std::string& request)>;
    // Declared before `web`, whose thread calls it: members are built in this order and destroyed
    // in reverse, so `act` is there for as long as the thread runs.
    Act act;
    Web web;
    std::unique_ptr<Ssdp> ssdp;
    explicit Igd(Act a)
        : act(std::move(a)), web([this](const std::string& r) {
              // The description is served here whatever `act` does, so a device whose control side
              // has gone silent can still be found again.
              if (r.rfind("GET /rootDesc.xml", 0) == 0)
                  return ok(description(service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IPConn")));
              return act(action_of(r), r);
          }) {
        // Made last, because the search answer has to name the port that the web server was given.
        ssdp = std::make_unique<Ssdp>(std::vector<std::string>{search_answer(web.url("/rootDesc.xml"))});
    }
    // The search goes to the scripted responder. The second address, for PCP and NAT-PMP, has no
    // router set up behind it, so a result of "mapped" has to come from UPnP.
    Where where() const { return {"127.0.0.1:" + std::to_string(ssdp->port), "127.0.0.1:9", 5351, 0.3}; }
    // Lists the SOAP actions in the order they arrived, leaving out the description fetches.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& r : web.requests())
            if (auto a = action_of(r); !a.empty()) out.push_back(a);
        return out;
    }
};

std::string argument(const std::string& request, const std::string& name) {
    // The search for values starts at the blank line, so the request must have one; substr would
    // throw otherwise.
    auto values = soap_values(request.substr(request.find("\r\n\r\n")));
    // The marker tells an argument that was not sent from one sent empty, as NewRemoteHost is.
    return values.count(name) ? values[name] : "<absent>";
}

}  // namespace

TEST(RouterHttp, UrlsHeadersAndResolving) {
    auto u = parse_url("http://192.168.1.1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->port, "80");
    EXPECT_EQ(u->path, "/");
    // The scheme is matched without regard to case, and a host name is accepted as well as an
    // address.
    u = parse_url("HTTP://router.lan:5000/rootDesc.xml");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "router.lan");
    EXPECT_EQ(u->port, "5000");
    EXPECT_EQ(u->path, "/rootDesc.xml");
    // In order: another scheme, an IPv6 host, a user name, the ports just outside 1 to 65535,
    // another scheme again and a space in the path.
    for (const char* bad : {"https://192.168.1.1/", "http://[fe80::1]:5000/", "http://user@192.168.1.1/",
                            "http://192.168.1.1:0/", "http://192.168.1.1:65536/", "ftp://x/", "http://x/a b"})
        EXPECT_FALSE(parse_url(bad)) << bad;
    const std::string base = "http://192.168.1.1:5000/rootDesc.xml";
    // A relative path replaces the last part of the base path, here rootDesc.xml.
    EXPECT_EQ(resolve(base, "ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(resolve(base, "/ctl/IPConn"), "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(resolve(base, ""), "http://192.168.1.1:5000/rootDesc.xml");
    EXPECT_EQ(resolve(base, "HTTP://10.0.0.1/x"), "HTTP://10.0.0.1/x");
    // With a base that cannot be parsed, the reference comes back as it is.
    EXPECT_EQ(resolve("not a url", "ctl"), "ctl");
    const std::string message = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX: a\r\n\r\nContent-Type: no\r\n";
    EXPECT_EQ(header(message, "Content-Length"), "5");
    EXPECT_EQ(header("Content-Length: 9\r\nX: y\r\n", "Content-Length"), "");  // the first line is skipped
    // The Content-Type line stands after the blank line and so belongs to the body.
    EXPECT_EQ(header(message, "Content-Type"), "");
    EXPECT_EQ(lower("AbC-1"), "abc-1");
    EXPECT_EQ(trim(" \t x y\r\n"), "x y");
    EXPECT_EQ(trim(" \r\n"), "");
}

TEST(RouterHttp, AnswersEndByLengthChunksOrClose) {
    struct Case {
        std::string raw;
        // No value means that parse_http has to refuse the answer.
        std::optional<std::string> body;
        int status = 200;
    };
    // The chunked cases cover a mixed-case header with a chunk extension, a chunk shorter than its
    // size, a size that is not hex and one of 20 hex digits, too large for 64 bits. With a length,
    // a short body is refused and a long one is cut: 12 characters against a length of 10 give
    // "abcdefghij". With neither, the body is all the rest.
    std::vector<Case> cases{
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcd", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabcd\r\n0\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nab", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcdefghijkl", "abcdefghij"},
        {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabcdefghijkl", std::nullopt},
        {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nall the rest", "all the rest", 404},
        {"HTTP/2 200\r\n\r\nx", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = parse_http(c.raw);
        // An ASSERT, because the lines below read both values.
        ASSERT_EQ(reply.has_value(), c.body.has_value()) << c.raw;
        if (reply) {
            EXPECT_EQ(reply->body, *c.body);
            EXPECT_EQ(reply->status, c.status);
        }
    }
}

TEST(RouterHttp, OneRequestOnOneConnectionOverTheWire) {
    // The server's script reads this by reference, and the test changes it between requests. It is
    // declared before `web`, so it outlives the server's thread.
    std::string answer;
    Web web([&](const std::string&) { return answer; });
    answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
    std::string local;
    auto reply = http(web.url("/ctl"), "POST", "<x/>", "urn:s#Act", &local, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "abcd");
    EXPECT_EQ(local, "127.0.0.1");
    // The request is compared as a whole, which fixes the order of the headers, the port in Host
    // and the quotes around the SOAP action.
    EXPECT_EQ(web.requests().at(0), "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.port) +
                                        "\r\nConnection: close\r\nUser-Agent: Vellix/" + platform::version + "\r\nContent-Type: text/xml; "
                                        "charset=\"utf-8\"\r\nSOAPAction: \"urn:s#Act\"\r\nContent-Length: 4\r\n\r\n<x/>");
    // A URL without a path asks for "/", and an empty action leaves the SOAPAction header out.
    EXPECT_TRUE(http(web.url(""), "GET", "", "", nullptr, 4));
    EXPECT_EQ(web.requests().at(1).substr(0, 16), "GET / HTTP/1.1\r\n");
    EXPECT_NE(web.requests().at(1).find("Content-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(web.requests().at(1).find("SOAPAction"), std::string::npos);
    // Cut short by the close, read to the close, and too large to hear out.
    answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd";
    EXPECT_FALSE(http(web.url("/"), "GET", "", "", nullptr, 4));
    answer = "HTTP/1.1 200 OK\r\n\r\neverything until the close";
    EXPECT_EQ(http(web.url("/"), "GET", "", "", nullptr, 4)->body, "everything until the close");
    // One byte more than the limit in the body alone, so the answer is given up and not cut to
    // fit.
    answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(max_answer + 1, 'x');
    EXPECT_FALSE(http(web.url("/"), "GET", "", "", nullptr, 4));
    EXPECT_FALSE(http("https://127.0.0.1:" + std::to_string(web.port) + "/", "GET", "", "", nullptr, 4));
    // Five requests were made over http; the https URL was refused before any connection.
    EXPECT_EQ(web.requests().size(), 5u);
}

TEST(Upnp, WireTextsAndAnswers) {
    // HOST names the multicast group whatever address the search is sent to, as it does for the
    // responder on loopback.
    EXPECT_EQ(ssdp_request("urn:schemas-upnp-org:device:InternetGatewayDevice:2"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: "
              "urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
    // The characters &, <, > and the double quote are escaped, while the apostrophe stays. An
    // empty argument is still written as an open and a close tag.
    EXPECT_EQ(soap_envelope("urn:schemas-upnp-org:service:WANIPConnection:1", "X",
                            {{"A", "<a&b>\"c'"}, {"NewRemoteHost", ""}}),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:X "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><A>&lt;a&amp;b&gt;&quot;c'</A>"
              "<NewRemoteHost></NewRemoteHost></u:X></s:Body></s:Envelope>\r\n");
    // Entities are decoded once, so &amp;lt; becomes &lt; and not <. The prefix of a name is
    // dropped, the text is trimmed and the first of two equal names wins. An element that holds
    // another element, or closes itself, gives no value.
    auto values = soap_values("<?xml?><a:B x=\"1\"> &amp;lt; </a:B><C>1</C><C>2</C><D/><E>x<F>y</F></E>");
    EXPECT_EQ(values["B"], "&lt;");
    EXPECT_EQ(values["C"], "1");
    EXPECT_EQ(values["F"], "y");
    EXPECT_FALSE(values.count("D"));
    EXPECT_FALSE(values.count("E"));
    EXPECT_EQ(soap_error(fault(718)), 718);
    // -1 stands for an errorCode that is not a number, and 0 for a text without one.
    EXPECT_EQ(soap_error("<errorCode>x</errorCode>"), -1);
    EXPECT_EQ(soap_error("<ok>1</ok>"), 0);

    const std::string igd = search_answer("http://192.168.1.1:5000/rootDesc.xml",
                                          "urn:schemas-upnp-org:service:WANIPConnection:1");
    EXPECT_EQ(ssdp_location(igd), "http://192.168.1.1:5000/rootDesc.xml");
    // An announcement is not an answer to a search, even when it names a gateway.
    EXPECT_FALSE(ssdp_location("NOTIFY * HTTP/1.1\r\nNT: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                               "LOCATION: http://192.168.1.1/\r\n\r\n"));
    EXPECT_FALSE(ssdp_location(search_answer("http://192.168.1.1/", "urn:schemas-upnp-org:device:MediaServer:1")));
    EXPECT_FALSE(ssdp_location(search_answer("https://192.168.1.1/")));
    EXPECT_TRUE(lan_location("http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", ""));
    // The host in the location has to be the address that answered the search.
    EXPECT_FALSE(lan_location("http://192.168.1.1:5000/rootDesc.xml", "192.168.1.7", ""));
    // A public address is refused even when it answered itself, unless it equals the third
    // argument, as in the next check.
    EXPECT_FALSE(lan_location("http://203.0.113.1/d.xml", "203.0.113.1", "192.168.1.1"));
    EXPECT_TRUE(lan_location("http://203.0.113.1/d.xml", "203.0.113.1", "203.0.113.1"));
}

TEST(Upnp, ControlPointComesFromTheDescriptionHost) {
    const std::string url = "http://192.168.1.1:5000/rootDesc.xml";
    auto v1 = service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/v1");
    auto v2 = service("urn:schemas-upnp-org:service:WANIPConnection:2", "ctl/IPConn");
    auto ppp = service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ctl/ppp");
    // Version 2 of the IP service is taken although it is listed last. Its control URL has no
    // leading slash and is resolved against the description's own URL.
    auto c = find_control(description(ppp + v1 + v2), url);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->url, "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(c->service, "urn:schemas-upnp-org:service:WANIPConnection:2");
    // The PPP service is used when there is no IP one.
    EXPECT_EQ(find_control(description(ppp), url)->url, "http://192.168.1.1:5000/ctl/ppp");
    EXPECT_FALSE(find_control(description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3")), url));
    // A URLBase on the same host is the base; an unparsable one is ignored.
    EXPECT_EQ(find_control(description(v2, "<URLBase>http://192.168.1.1:49000/</URLBase>"), url)->url,
              "http://192.168.1.1:49000/ctl/IPConn");
    EXPECT_EQ(find_control(description(v2, "<URLBase>https://192.168.1.1/</URLBase>"), url)->url,
              "http://192.168.1.1:5000/ctl/IPConn");
    // A device naming another host gets none of our requests: its URLBase is ignored and
    // a control URL elsewhere is passed over for the next usable service.
    EXPECT_EQ(find_control(description(v2, "<URLBase>http://203.0.113.9/</URLBase>"), url)->url,
              "http://192.168.1.1:5000/ctl/IPConn");
    auto hostile = service("urn:schemas-upnp-org:service:WANIPConnection:2", "http://203.0.113.9:80/steal");
    // The other host's entry would win by its version, so this shows that the host is checked
    // before a service is settled on.
    EXPECT_EQ(find_control(description(v1 + hostile), url)->url, "http://192.168.1.1:5000/ctl/v1");
    EXPECT_FALSE(find_control(description(hostile), url));
}

TEST(UpnpMapper, MapsOnTheRouterAndRenewsOnlyWhenDue) {
    Igd igd([](const std::string& action, const std::string&) {
        if (action == "GetExternalIPAddress")
            return soap_answer(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>");
        // Error 714 says that the port has no entry yet, so the mapper may add its own.
        if (action == "GetSpecificPortMappingEntry") return fault(714);
        return soap_answer(action, "");
    });
    Mapper mapper(igd.where());
    State st = mapper.ensure(8074, 100);
    EXPECT_EQ(st.state, "mapped") << st.error;
    EXPECT_EQ(st.method, "UPnP IGD v2");
    EXPECT_EQ(st.external_ip, "203.0.113.7");
    EXPECT_EQ(st.external_port, 8074);
    EXPECT_EQ(st.local_ip, "127.0.0.1");
    EXPECT_GT(st.expires, static_cast<double>(std::time(nullptr)) + 3500);
    // The order matters: the address is asked first, so a router without a public one gets no
    // mapping, and the port is looked up before it is claimed, so another computer's entry is not
    // overwritten.
    EXPECT_EQ(igd.actions(), (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                                        "AddPortMapping"}));
    auto add = igd.web.requests().back();
    EXPECT_EQ(argument(add, "NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(argument(add, "NewPortMappingDescription"), "Vellix");
    EXPECT_EQ(argument(add, "NewLeaseDuration"), "3600");
    EXPECT_EQ(argument(add, "NewRemoteHost"), "");
    // Within half the lease a second ensure sends nothing; the control point is kept.
    auto before = igd.web.requests().size();
    // The mapping was made at 100 and half of its 3600 s lease is 1800, so 1899 is the last whole
    // second at which nothing is sent.
    EXPECT_EQ(mapper.ensure(8074, 1899).state, "mapped");
    EXPECT_EQ(igd.web.requests().size(), before);
    mapper.ensure(8074, 1900);
    // The renewal repeats the three SOAP calls. A fourth request would mean that the description
    // was fetched again.
    EXPECT_EQ(igd.web.requests().size(), before + 3);
    // Still the three packets of the first discovery.
    EXPECT_EQ(igd.ssdp->searches, 3);
    mapper.stop();
    EXPECT_EQ(igd.actions().back(), "DeletePortMapping");
    EXPECT_EQ(argument(igd.web.requests().back(), "NewExternalPort"), "8074");
    EXPECT_EQ(mapper.state().state, "off");
}

TEST(UpnpMapper, RouterRefusalsAndConflicts) {
    struct Case {
        std::string name;
        // Gets the external port and the lease of an AddPortMapping and returns the raw answer.
        std::function<std::string(int external, const std::string& lease)> add;
        std::string external_ip = "203.0.113.7";
        const char* state;
        std::string error;
        int external_port = 0;
        bool permanent = false;
    };
    // Error 718 is a conflict on one port, so the next port up is tried; 725 is answered by asking
    // again with lease 0; 724 means the external port must equal the internal one, so no other
    // port is worth trying. Any other error code ends the attempt, and without a code the HTTP
    // status is reported.
    std::vector<Case> cases{
        {"718 moves on", [](int e, const std::string&) { return e == 8074 ? fault(718) : soap_answer("A", ""); },
         "203.0.113.7", "mapped", "", 8075},
        {"725 asks for a permanent lease",
         [](int, const std::string& lease) { return lease == "0" ? soap_answer("A", "") : fault(725); }, "203.0.113.7",
         "mapped", "", 8074, true},
        {"724 only the same port", [](int, const std::string&) { return fault(724); }, "203.0.113.7", "taken",
         "port 8074 are forwarded to other computers"},
        {"all taken", [](int, const std::string&) { return fault(718); }, "203.0.113.7", "taken",
         "port 8074 and the 8 above it are forwarded to other computers"},
        {"other code", [](int, const std::string&) { return fault(501); }, "203.0.113.7", "refused",
         "the router refused the port forward (UPnP error 501)"},
        {"bad status", [](int, const std::string&) { return std::string("HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n"); },
         "203.0.113.7", "refused", "the router refused the port forward (UPnP error 403)"},
        {"carrier-grade NAT", nullptr, "100.64.0.1", "cgnat",
         "the router's internet address 100.64.0.1 is not public (carrier-grade NAT)"},
        {"no address", nullptr, "", "cgnat", "the router has no internet address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled from the server's thread and read after ensure() has returned. It is declared
        // before `igd` so that it outlives that thread.
        std::vector<int> asked;
        Igd igd([&](const std::string& action, const std::string& r) {
            if (action == "GetExternalIPAddress")
                return soap_answer(action, "<NewExternalIPAddress>" + c.external_ip + "</NewExternalIPAddress>");
            if (action == "GetSpecificPortMappingEntry") return fault(714);
            int external = std::stoi(argument(r, "NewExternalPort"));
            asked.push_back(external);
            // `add` is null in the two cases about the address, so those also rely on the mapper
            // stopping before it asks for a mapping.
            return c.add(external, argument(r, "NewLeaseDuration"));
        });
        Mapper mapper(igd.where());
        State st = mapper.ensure(8074, 0);
        EXPECT_EQ(st.state, c.state);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.external_port, c.external_port);
        if (c.permanent) {
            // A permanent mapping has no end, which the state shows as 0.
            EXPECT_EQ(st.expires, 0);
        }
        if (c.error.find("8 above") != std::string::npos) {
            // Port 8074 and the eight above it make nine tries, the last at 8074 + 8 = 8082.
            ASSERT_EQ(asked.size(), 9u);
            EXPECT_EQ(asked.back(), 8082);
        }
        if (std::string(c.state) == "taken" && c.error.find("8 above") == std::string::npos) {
            EXPECT_EQ(asked, std::vector<int>{8074});
        }
    }
}

TEST(UpnpMapper, OwnEntryIsRenewedAndOthersArePassedOver) {
    Igd igd([](const std::string& action, const std::string& r) {
        if (action == "GetExternalIPAddress")
            return soap_answer(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>");
        if (action == "GetSpecificPortMappingEntry") {
            std::string port = argument(r, "NewExternalPort");
            // Port 8074 leads to another computer, and any other port to the mapper's own address.
            // With the same internal port, 8074, that entry counts as its own.
            std::string client = port == "8074" ? "127.0.0.9" : "127.0.0.1";
            return soap_answer(action, "<NewInternalClient>" + client +
                                           "</NewInternalClient><NewInternalPort>8074</NewInternalPort>");
        }
        return soap_answer(action, "");
    });
    Mapper mapper(igd.where());
    State st = mapper.ensure(8074, 0);
    EXPECT_EQ(st.state, "mapped") << st.error;
    EXPECT_EQ(st.external_port, 8075);  // 8074 goes to another computer; 8075 is our own entry
    // Two lookups, then an add on 8075: an entry of our own does not end the search but is added
    // again, which renews it.
    EXPECT_EQ(igd.actions(), (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                                        "GetSpecificPortMappingEntry", "AddPortMapping"}));
}

TEST(UpnpMapper, HostileOrSilentDevices) {
    // A description whose control URL names another host: no SOAP request leaves, the
    // mapper goes on to PCP (nothing there: "none").
    Web elsewhere([](const std::string&) { return soap_answer("GetExternalIPAddress", ""); }, "127.0.0.2");
    Web web([&](const std::string&) {
        return ok(description(service("urn:schemas-upnp-org:service:WANIPConnection:2", elsewhere.url("/ctl"))));
    });
    // Five distinct descriptions: only four are fetched.
    std::vector<std::string> answers;
    // Each answer has its own path, so the limit is tested and not the dropping of repeats.
    for (int i = 0; i < 5; ++i) answers.push_back(search_answer(web.url("/d" + std::to_string(i) + ".xml")));
    Ssdp ssdp(answers);
    Mapper mapper({"127.0.0.1:" + std::to_string(ssdp.port), "127.0.0.1:9", 5351, 0.3});
    State st = mapper.ensure(8074, 0);
    EXPECT_EQ(st.state, "none") << st.error;
    EXPECT_EQ(web.requests().size(), 4u);
    EXPECT_TRUE(elsewhere.requests().empty());

    // A control point that stops answering: "failed", forgotten, found again once.
    std::atomic<bool> silent{false};
    // The return type is spelled out because the branches return both a literal and a string.
    Igd igd([&](const std::string& action, const std::string&) -> std::string {
        if (silent) return "";
        if (action == "GetExternalIPAddress")
            return soap_answer(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>");
        if (action == "GetSpecificPortMappingEntry") return fault(714);
        return soap_answer(action, "");
    });
    Mapper m2(igd.where());
    EXPECT_EQ(m2.ensure(8074, 0).state, "mapped");
    silent = true;
    // Back to zero, so the responder answers the next discovery and the count below covers that
    // one alone.
    igd.ssdp->searches = 0;
    // Half the lease after the mapping at 0, so a renewal is due and the mapper has to talk to the
    // silent control point.
    st = m2.ensure(8074, 1800);
    EXPECT_EQ(st.state, "failed");
    EXPECT_EQ(st.error, "the router stopped answering UPnP");
    EXPECT_EQ(igd.ssdp->searches, 3);  // one rediscovery
}
