#include "io/end_watch.h"

#include <sys/epoll.h>

namespace io {

boost::asio::io_context::id end_watch::id;

end_watch::end_watch(boost::asio::io_context& loop) : boost::asio::io_context::service(loop), set_(loop, "end watch") {}

end_watch::~end_watch() = default;

bool end_watch::watch(int socket, oneshot_client& client, bool peer_end) {
  // No EPOLLIN and no EPOLLPRI: data and urgent bytes wait for the reads. EPOLLERR and EPOLLHUP always wake.
  return set_.arm(socket, client, peer_end ? EPOLLRDHUP : 0u);
}

}  // namespace io
