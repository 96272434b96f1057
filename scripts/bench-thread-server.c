/* The floor of the thread-per-connection design, for the benchmarks beside the relay: an
 * HTTP server that accepts on one thread and starts a detached thread with a 64 KiB stack
 * for every connection; each reads one request head and answers the page given (a file)
 * with "Connection: close", then closes.
 *
 *   bench-thread-server PORT PAGE_FILE
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char reply[65536];
static size_t replyLength;

static void *Serve(void *arg) {
  int fd = (int)(long)arg;
  char head[8192];
  size_t got = 0;
  while (got < sizeof head - 1) {
    ssize_t n = recv(fd, head + got, sizeof head - 1 - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
    head[got] = 0;
    if (strstr(head, "\r\n\r\n") != NULL) {
      for (size_t sent = 0; sent < replyLength;) {
        ssize_t w = send(fd, reply + sent, replyLength - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += (size_t)w;
      }
      break;
    }
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench-thread-server PORT PAGE_FILE\n");
    return 2;
  }
  char page[60000];
  FILE *file = fopen(argv[2], "rb");
  size_t pageLength = file != NULL ? fread(page, 1, sizeof page, file) : 0;
  if (file != NULL) fclose(file);
  int head = snprintf(reply, sizeof reply,
                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n"
                      "Connection: close\r\n\r\n", pageLength);
  memcpy(reply + head, page, pageLength);
  replyLength = (size_t)head + pageLength;

  int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1])),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
    perror("bench-thread-server");
    return 1;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Serve, (void *)(long)fd) != 0) close(fd);
  }
}
