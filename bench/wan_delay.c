/*
 * Holds every packet of one NFQUEUE queue for a fixed time, then lets it go,
 * so a loopback path behaves like a long one: with the rule on the packets of
 * both directions, each holding half the round trip, every handshake, request
 * and answer pays the full round trip. Used by bench/wan.sh inside a network
 * namespace of its own; the queue's rules live and die with that namespace.
 *
 *   wan_delay --queue N --delay-us US [--seconds S] [--trace]
 *
 * The delay is the same for every packet, so packets fall due in the order
 * they arrived: a ring of (packet id, due time) in arrival order is the whole
 * timer queue, and releasing from its head keeps the order. Only the packet
 * metadata is copied to us (with --trace, the headers too).
 *
 * Runs until SIGTERM or SIGINT, or for --seconds (default 3600) at most. On
 * the way out it lets every held packet go, so stopping it loses nothing.
 * Prints "ready" on stdout once the queue is bound, and one line of counts
 * on stderr at the end. --trace prints one line per IPv4 TCP packet on stdout
 * as it is queued (milliseconds, ports, flags, IP length), to see where a
 * connection's round trips go.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

/* The most packets held at once: well above what a few dozen TCP connections
 * have in flight over a 150 ms round trip; the kernel queue gets the same
 * bound, so a full ring cannot happen while the kernel keeps to it. */
#define RING_SIZE 65536u
#define RECV_BUFFER (8 << 20)

struct held {
  uint32_t id;
  uint64_t due_ns;
};

struct state {
  struct nfq_q_handle *queue;
  struct held ring[RING_SIZE];
  uint32_t head, count;
  uint64_t delay_ns, start_ns;
  int trace;
  uint64_t held_total, released_early, verdict_errors, max_held;
};

static volatile sig_atomic_t stop_requested;

static void on_stop(int signo) {
  (void)signo;
  stop_requested = 1;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void accept_packet(struct state *st, uint32_t id) {
  if (nfq_set_verdict(st->queue, id, NF_ACCEPT, 0, NULL) < 0) st->verdict_errors++;
}

static void trace_packet(const struct state *st, struct nfq_data *data, uint64_t now) {
  unsigned char *p = NULL;
  int len = nfq_get_payload(data, &p);
  if (len < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_TCP) return;
  int ihl = (p[0] & 15) * 4;
  if (len < ihl + 14) return;
  const unsigned char *tcp = p + ihl;
  static const char names[] = "FSRPAU";
  char flags[7] = {0};
  for (int i = 0, n = 0; i < 6; i++)
    if (tcp[13] & (1 << i)) flags[n++] = names[i];
  printf("%10.3f %5u>%-5u %-6s %u\n", (double)(now - st->start_ns) / 1e6,
         (unsigned)(tcp[0] << 8 | tcp[1]), (unsigned)(tcp[2] << 8 | tcp[3]), flags,
         (unsigned)(p[2] << 8 | p[3]));
}

static int on_packet(struct nfq_q_handle *queue, struct nfgenmsg *msg, struct nfq_data *data,
                     void *arg) {
  (void)queue;
  (void)msg;
  struct state *st = arg;
  struct nfqnl_msg_packet_hdr *hdr = nfq_get_msg_packet_hdr(data);
  if (!hdr) return 0;
  uint32_t id = ntohl(hdr->packet_id);
  uint64_t now = now_ns();
  if (st->trace) trace_packet(st, data, now);
  if (st->count == RING_SIZE) {
    /* Only if the kernel's own bound failed: late is worse than early. */
    st->released_early++;
    accept_packet(st, id);
    return 0;
  }
  st->ring[(st->head + st->count) % RING_SIZE] = (struct held){id, now + st->delay_ns};
  st->count++;
  st->held_total++;
  if (st->count > st->max_held) st->max_held = st->count;
  return 0;
}

static void release_due(struct state *st, uint64_t now) {
  while (st->count > 0 && st->ring[st->head].due_ns <= now) {
    accept_packet(st, st->ring[st->head].id);
    st->head = (st->head + 1) % RING_SIZE;
    st->count--;
  }
}

/* How long to sleep: until the head packet falls due, at most until the
 * deadline. */
static struct timespec wait_for(const struct state *st, uint64_t now, uint64_t deadline) {
  uint64_t until = deadline;
  if (st->count > 0 && st->ring[st->head].due_ns < until) until = st->ring[st->head].due_ns;
  uint64_t wait = until > now ? until - now : 0;
  return (struct timespec){(time_t)(wait / 1000000000u), (long)(wait % 1000000000u)};
}

static void drain_socket(struct nfq_handle *h, int fd) {
  static char buf[65536] __attribute__((aligned));
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      nfq_handle_packet(h, buf, (int)n);
      continue;
    }
    if (n < 0 && errno == ENOBUFS) {
      /* The kernel could not hand us a packet and dropped it; say so. */
      fprintf(stderr, "wan_delay: receive buffer overflow, packets lost\n");
      continue;
    }
    return;
  }
}

static int usage(const char *self) {
  fprintf(stderr, "usage: %s --queue N --delay-us US [--seconds S] [--trace]\n", self);
  return 2;
}

static int parse_number(const char *text, unsigned long long max, unsigned long long *out) {
  char *end = NULL;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || end == text || *end || text[0] == '-' || v > max) return -1;
  *out = v;
  return 0;
}

static struct state st;

int main(int argc, char **argv) {
  unsigned long long queue_num = 0, delay_us = 0, seconds = 3600;
  int have_queue = 0, have_delay = 0;
  for (int i = 1; i < argc; i++) {
    unsigned long long *target = NULL;
    unsigned long long max = 0;
    if (!strcmp(argv[i], "--trace")) {
      st.trace = 1;
      continue;
    }
    if (!strcmp(argv[i], "--queue")) {
      target = &queue_num, max = 65535, have_queue = 1;
    } else if (!strcmp(argv[i], "--delay-us")) {
      target = &delay_us, max = 10000000, have_delay = 1;
    } else if (!strcmp(argv[i], "--seconds")) {
      target = &seconds, max = 86400;
    } else {
      return usage(argv[0]);
    }
    if (++i == argc || parse_number(argv[i], max, target) != 0) {
      fprintf(stderr, "%s: %s needs a number from 0 to %llu\n", argv[0], argv[i - 1], max);
      return 2;
    }
  }
  if (!have_queue || !have_delay) return usage(argv[0]);

  st.delay_ns = delay_us * 1000u;
  /* Sleeps end on time, not up to 50 µs late; and on a busy machine a woken
   * ordinary process can wait many milliseconds for a CPU, which would add
   * to every packet's delay, so this runs ahead of ordinary processes. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sched_param priority = {.sched_priority = 10};
  if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
    fprintf(stderr, "wan_delay: no real-time priority (%s); delays may run long\n",
            strerror(errno));

  struct nfq_handle *h = nfq_open();
  if (!h) {
    perror("wan_delay: nfq_open");
    return 1;
  }
  st.queue = nfq_create_queue(h, (uint16_t)queue_num, on_packet, &st);
  if (!st.queue) {
    perror("wan_delay: bind to the queue");
    nfq_close(h);
    return 1;
  }
  /* Tracing needs the IP and TCP headers; otherwise the metadata will do. */
  int copy_mode = st.trace ? NFQNL_COPY_PACKET : NFQNL_COPY_META;
  if (nfq_set_mode(st.queue, copy_mode, st.trace ? 80 : 0) < 0 ||
      nfq_set_queue_maxlen(st.queue, RING_SIZE) < 0) {
    perror("wan_delay: configure the queue");
    nfq_destroy_queue(st.queue);
    nfq_close(h);
    return 1;
  }
  nfnl_rcvbufsiz(nfq_nfnlh(h), RECV_BUFFER);
  int fd = nfq_fd(h);

  sigset_t stops, during_wait;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGINT);
  struct sigaction sa = {.sa_handler = on_stop};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  printf("ready\n");
  fflush(stdout);

  st.start_ns = now_ns();
  if (st.trace) setvbuf(stdout, NULL, _IOLBF, 0);
  const uint64_t deadline = st.start_ns + seconds * 1000000000u;
  while (!stop_requested) {
    uint64_t now = now_ns();
    if (now >= deadline) break;
    release_due(&st, now);
    struct timespec wait = wait_for(&st, now, deadline);
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    int ready = ppoll(&pfd, 1, &wait, &during_wait);
    if (ready < 0 && errno != EINTR) {
      perror("wan_delay: ppoll");
      break;
    }
    if (ready > 0) drain_socket(h, fd);
  }

  /* Nothing held is lost on the way out. */
  release_due(&st, UINT64_MAX);
  fprintf(stderr,
          "wan_delay: held=%" PRIu64 " max_held=%" PRIu64 " released_early=%" PRIu64
          " verdict_errors=%" PRIu64 "\n",
          st.held_total, st.max_held, st.released_early, st.verdict_errors);
  nfq_destroy_queue(st.queue);
  nfq_close(h);
  return 0;
}
