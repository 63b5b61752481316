// Apart from the rest of the slot table: the kernel's own tcp_info (with the peer's window) and
// the C library's older one cannot share a file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vellix {

bool takes_nothing(int socket) {
    if (socket < 0) return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return false;
    return info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0;
}

}  // namespace vellix
