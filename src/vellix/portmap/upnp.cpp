// UPnP IGD: find the router's gateway device by SSDP, read its description, and drive its
// WAN connection service by SOAP.
#include <algorithm>
#include <ctime>

#include "platform/owner.hpp"
#include "vellix/portmap/impl.hpp"

namespace vellix::portmap {

namespace {

constexpr const char* soap_env = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* soap_enc = "http://schemas.xmlsoap.org/soap/encoding/";

int rank(const std::string& service) {
    if (service == "urn:schemas-upnp-org:service:WANIPConnection:2") return 3;
    if (service == "urn:schemas-upnp-org:service:WANIPConnection:1") return 2;
    if (service == "urn:schemas-upnp-org:service:WANPPPConnection:1") return 1;
    return 0;
}

std::string escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string xml_text(std::string text) {
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
        std::string f = from;
        for (auto at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) text.replace(at, f.size(), to);
    }
    return trim(text);
}

bool lan_range(const boost::asio::ip::address_v4& a) {
    std::uint32_t v = a.to_uint();
    auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

std::string number(const std::string& text, const char* name) {
    auto values = soap_values(text);
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
}

double wall_now() { return static_cast<double>(std::time(nullptr)); }

}  // namespace

std::string ssdp_request(const std::string& target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " + target +
           "\r\n\r\n";
}

std::string soap_envelope(const std::string& service, const std::string& action,
                          const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string out = std::string("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"") + soap_env +
                      "\" s:encodingStyle=\"" + soap_enc + "\"><s:Body><u:" + action + " xmlns:u=\"" + service +
                      "\">";
    for (const auto& [name, value] : arguments) out += "<" + name + ">" + escape(value) + "</" + name + ">";
    return out + "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

std::map<std::string, std::string> soap_values(const std::string& xml) {
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos) {
        auto close = xml.find('>', at);
        if (close == std::string::npos) break;
        std::string tag = xml.substr(at + 1, close - at - 1);
        at = close + 1;
        if (tag.empty() || tag[0] == '/' || tag[0] == '?' || tag[0] == '!' || tag.back() == '/') continue;
        std::string name = tag.substr(0, tag.find_first_of(" \t\r\n"));
        auto next = xml.find('<', close);
        if (next == std::string::npos) break;
        if (xml.compare(next, name.size() + 2, "</" + name) != 0) continue;
        auto colon = name.find(':');
        std::string key = colon == std::string::npos ? name : name.substr(colon + 1);
        values.emplace(key, xml_text(xml.substr(close + 1, next - close - 1)));
    }
    return values;
}

int soap_error(const std::string& xml) {
    std::string code = number(xml, "errorCode");
    if (code.empty() && !soap_values(xml).count("errorCode")) return 0;
    if (code.empty() || code.size() > 9 || code.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(code);
}

std::optional<std::string> ssdp_location(const std::string& answer) {
    std::string start = lower(answer.substr(0, 12));
    if (start != "http/1.1 200" && start != "http/1.0 200") return std::nullopt;
    std::string kinds = lower(header(answer, "ST") + " " + header(answer, "NT") + " " + header(answer, "USN"));
    if (kinds.find("internetgatewaydevice") == std::string::npos && kinds.find("wanipconnection") == std::string::npos &&
        kinds.find("wanpppconnection") == std::string::npos)
        return std::nullopt;
    std::string url = header(answer, "LOCATION");
    if (!parse_url(url)) return std::nullopt;
    return url;
}

bool lan_location(const std::string& url, const std::string& sender, const std::string& router) {
    auto u = parse_url(url);
    auto a = ipv4(sender);
    if (!u || !a || u->host != sender) return false;
    return lan_range(*a) || (!router.empty() && router == sender);
}

std::optional<Control> find_control(const std::string& description, const std::string& description_url) {
    auto from = parse_url(description_url);
    if (!from) return std::nullopt;
    // The device may only point at itself: a URLBase or control URL naming another host
    // would send our SOAP requests (and this computer's address) elsewhere.
    auto same_host = [&](const std::string& url) {
        auto u = parse_url(url);
        return u && u->host == from->host;
    };
    std::string base = description_url;
    std::string url_base = number(description, "URLBase");
    if (parse_url(url_base) && same_host(url_base)) base = url_base;
    std::optional<Control> best;
    int best_rank = 0;
    std::size_t at = 0;
    while ((at = description.find("<service>", at)) != std::string::npos) {
        auto end = description.find("</service>", at);
        if (end == std::string::npos) break;
        auto values = soap_values(description.substr(at, end - at));
        at = end;
        std::string type = values.count("serviceType") ? values["serviceType"] : "";
        std::string control = values.count("controlURL") ? values["controlURL"] : "";
        int r = rank(type);
        if (r > best_rank && !control.empty()) {
            std::string url = resolve(base, control);
            if (!same_host(url)) continue;
            best = Control{url, type};
            best_rank = r;
        }
    }
    if (best && !parse_url(best->url)) return std::nullopt;
    return best;
}

bool Mapper::Impl::discover() {
    auto destination = endpoint(where.ssdp, 1900);
    if (!destination) return false;
    std::vector<Bytes> searches = {ssdp_request("urn:schemas-upnp-org:device:InternetGatewayDevice:2"),
                                   ssdp_request("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
                                   ssdp_request("urn:schemas-upnp-org:service:WANIPConnection:1")};
    auto answers = udp_ask(*destination, searches, where.ssdp_wait, false);
    if (answers.empty()) return false;
    std::string router = where.gateway.empty() ? platform::os::default_gateway() : where.gateway;
    std::vector<std::string> fetched;
    for (const auto& [payload, sender] : answers) {
        if (stopping || fetched.size() >= 4) return false;
        auto url = ssdp_location(payload);
        if (!url || std::find(fetched.begin(), fetched.end(), *url) != fetched.end()) continue;
        if (!lan_location(*url, sender.address().to_string(), router)) continue;
        fetched.push_back(*url);
        auto reply = http(*url, "GET", "", "", nullptr, http_timeout);
        if (!reply || reply->status != 200) continue;
        if (auto found = find_control(reply->body, *url)) {
            control = *found;
            return true;
        }
    }
    return false;
}

std::optional<HttpReply> Mapper::Impl::soap(const std::string& action,
                                            const std::vector<std::pair<std::string, std::string>>& arguments,
                                            std::string* local) {
    if (!control || (stopping && action != "DeletePortMapping")) return std::nullopt;
    return http(control->url, "POST", soap_envelope(control->service, action, arguments),
                control->service + "#" + action, local, http_timeout);
}

State Mapper::Impl::upnp(int port, double now) {
    State st;
    st.port = port;
    st.method = control->service.find(":2") != std::string::npos ? "UPnP IGD v2" : "UPnP IGD v1";
    auto stopped = [&] {
        st.state = "failed";
        st.error = "the router stopped answering UPnP";
        return st;
    };
    auto address = soap("GetExternalIPAddress", {});
    if (!address) {
        control.reset();
        return stopped();
    }
    if (int code = soap_error(address->body)) {
        st.state = "refused";
        st.error = "the router refused UPnP (error " + std::to_string(code) + ")";
        return st;
    }
    st.external_ip = number(address->body, "NewExternalIPAddress");
    if (!public_address(st.external_ip)) {
        st.state = "cgnat";
        st.error = st.external_ip.empty()
                       ? "the router has no internet address"
                       : "the router's internet address " + st.external_ip + " is not public (carrier-grade NAT)";
        return st;
    }
    std::vector<int> candidates;
    if (held_method == "upnp" && held_port == port && held_external_port != 0) candidates.push_back(held_external_port);
    if (port <= 65535)
        for (int p = port; p <= std::min(port + 8, 65535); ++p)
            if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
    bool same_port_only = false;
    auto taken_short = [&] {
        st.state = "taken";
        st.error = "port " + std::to_string(port) + " are forwarded to other computers";
        return st;
    };
    for (int candidate : candidates) {
        if (same_port_only && candidate != port) return taken_short();
        std::string here;
        std::string external = std::to_string(candidate);
        auto entry = soap("GetSpecificPortMappingEntry",
                          {{"NewRemoteHost", ""}, {"NewExternalPort", external}, {"NewProtocol", "TCP"}}, &here);
        if (!entry) return stopped();
        st.local_ip = here;
        if (entry->status == 200 && soap_error(entry->body) == 0) {
            auto values = soap_values(entry->body);
            bool ours = values["NewInternalClient"] == here && values["NewInternalPort"] == std::to_string(port);
            if (!ours) continue;
        }
        for (int lease : {3600, 0}) {
            auto added = soap("AddPortMapping", {{"NewRemoteHost", ""},
                                                 {"NewExternalPort", external},
                                                 {"NewProtocol", "TCP"},
                                                 {"NewInternalPort", std::to_string(port)},
                                                 {"NewInternalClient", here},
                                                 {"NewEnabled", "1"},
                                                 {"NewPortMappingDescription", "Vellix"},
                                                 {"NewLeaseDuration", std::to_string(lease)}});
            if (!added) return stopped();
            int code = soap_error(added->body);
            if (code == 0 && (added->status == 200 || added->status == 0)) {
                st.state = "mapped";
                st.external_port = candidate;
                st.expires = lease ? wall_now() + lease : 0;
                held_since = now;
                held_lease = lease;
                held_method = "upnp";
                held_port = port;
                held_external_port = candidate;
                return st;
            }
            if (code == 0) code = added->status;
            if (code == 725) continue;
            if (code == 724) same_port_only = true;
            if (code == 724 || code == 718) break;
            st.state = "refused";
            st.error = "the router refused the port forward (UPnP error " + std::to_string(code) + ")";
            return st;
        }
    }
    if (same_port_only) return taken_short();
    st.state = "taken";
    st.error = "port " + std::to_string(port) + " and the 8 above it are forwarded to other computers";
    return st;
}

}  // namespace vellix::portmap
