/* The yardstick for the bridge: one publisher and one subscriber on a broker through libmosquitto
 * alone, RATE messages a second for SECONDS seconds, each carrying its CLOCK_MONOTONIC send time.
 * What the bridge adds is measured against this, on the same broker, in the same run.
 *
 *   mqtt_bare HOST PORT [SECONDS] [RATE] [QOS]
 *
 * Prints one line: sent, received, lost, reordered and the publish-to-subscriber p50/p99/max. */
#define _POSIX_C_SOURCE 200809L
#include <mosquitto.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *const topic = "bare/latency";

struct received
{
    pthread_mutex_t lock;
    /* State shared between the subscriber's network thread, which fills it in onSubscribe and
       onMessage, and main, which polls subscribed and count and finally reads the results; every
       access on either side holds lock. */
    uint64_t *latencies; /* nanoseconds, in arrival order */
    size_t count;
    /* Set to the number of messages to be sent; arrivals beyond it still update lastSeq and
       reordered but are not stored, so latencies is never written past its end. */
    size_t capacity;
    /* Starts at -1 so that the first message, sequence 0, is in order. */
    long long lastSeq;
    /* Counts messages whose sequence is not above the previous one's, e.g. after 5 a second 5 (a
       QoS 1 redelivery) or a 3. */
    size_t reordered;
    int subscribed;
};

/* Publisher and subscriber share this process, so the send stamp in the payload and the arrival
   stamp are on one clock and subtract directly. */
static uint64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Runs on the subscriber's network thread once the broker grants the subscription; main waits on
   this flag before it publishes. */
static void onSubscribe(struct mosquitto *m, void *user, int mid, int n, const int *granted)
{
    (void)m;
    (void)mid;
    (void)n;
    (void)granted;
    struct received *r = user;
    pthread_mutex_lock(&r->lock);
    r->subscribed = 1;
    pthread_mutex_unlock(&r->lock);
}

static void onMessage(struct mosquitto *m, void *user, const struct mosquitto_message *msg)
{
    (void)m;
    /* Stamped before parsing and before the lock, so neither is counted as transit time. */
    const uint64_t arrived = nowNs();
    struct received *r = user;
    char text[64];
    /* The payload carries no terminating NUL; at most 63 bytes are copied and terminated, e.g. "12
       345678" with payloadlen 9 gives len 9. */
    const size_t len =
        msg->payloadlen < (int)sizeof text - 1 ? (size_t)msg->payloadlen : sizeof text - 1;
    memcpy(text, msg->payload, len);
    text[len] = '\0';
    long long seq = 0;
    unsigned long long sent = 0;
    /* A payload that is not "sequence sendtime" is dropped: neither timed nor checked for order. */
    if (sscanf(text, "%lld %llu", &seq, &sent) != 2)
        return;
    pthread_mutex_lock(&r->lock);
    if (seq <= r->lastSeq)
        ++r->reordered;
    r->lastSeq = seq;
    if (r->count < r->capacity)
        r->latencies[r->count++] = arrived - sent;
    pthread_mutex_unlock(&r->lock);
}

static int compare(const void *a, const void *b)
{
    const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

/* Nearest rank on a sorted array: index p*(n-1) rounded half up, e.g. n = 5000, p = 0.99 gives
   4949.01 + 0.5, so index 4949; an empty array gives 0. */
static double percentileMs(const uint64_t *sorted, size_t n, double p)
{
    if (n == 0)
        return 0.0;
    size_t i = (size_t)(p * (double)(n - 1) + 0.5);
    return (double)sorted[i] / 1e6;
}

/* Used for the publisher only: a clean-session client with a 30 s keepalive and its own network
   thread; any failure ends the program with status 1. */
static struct mosquitto *connectClient(const char *id, const char *host, int port, void *user)
{
    struct mosquitto *m = mosquitto_new(id, true, user);
    if (!m || mosquitto_connect(m, host, port, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_bare: cannot connect to %s:%d\n", host, port);
        exit(1);
    }
    if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_bare: cannot start the network thread\n");
        exit(1);
    }
    return m;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: mqtt_bare HOST PORT [SECONDS] [RATE] [QOS]\n");
        return 2;
    }
    const char *host = argv[1];
    const int port = atoi(argv[2]);
    const double seconds = argc > 3 ? atof(argv[3]) : 5.0;
    const int rate = argc > 4 ? atoi(argv[4]) : 1000;
    const int qos = argc > 5 ? atoi(argv[5]) : 1;
    /* Only QoS 0 and 1 are accepted. */
    if (port <= 0 || seconds <= 0 || rate <= 0 || qos < 0 || qos > 1) {
        fprintf(stderr, "mqtt_bare: bad arguments\n");
        return 2;
    }
    /* The cast truncates: 5 s at 1000 a second gives 5000, 0.0015 s at 1000 gives 1. */
    const size_t total = (size_t)(seconds * rate);

    mosquitto_lib_init();
    struct received r = {.lastSeq = -1, .capacity = total};
    pthread_mutex_init(&r.lock, NULL);
    /* At least one element, so calloc is never asked for zero. */
    r.latencies = calloc(total ? total : 1, sizeof *r.latencies);

    char id[64];
    snprintf(id, sizeof id, "bare-sub-%ld", (long)getpid());
    struct mosquitto *sub = mosquitto_new(id, true, &r);
    mosquitto_subscribe_callback_set(sub, onSubscribe);
    mosquitto_message_callback_set(sub, onMessage);
    /* The subscription is requested at once; onSubscribe reports when the broker has granted it. */
    if (mosquitto_connect(sub, host, port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(sub, NULL, topic, qos) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(sub) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "mqtt_bare: cannot subscribe on %s:%d\n", host, port);
        return 1;
    }
    snprintf(id, sizeof id, "bare-pub-%ld", (long)getpid());
    struct mosquitto *pub = connectClient(id, host, port, NULL);

    /* Publish only once the subscription stands, so that no message is lost to the start. */
    for (int i = 0; i < 1000; ++i) {
        pthread_mutex_lock(&r.lock);
        const int ready = r.subscribed;
        pthread_mutex_unlock(&r.lock);
        if (ready)
            break;
        /* 1000 pauses of 5 ms bound the wait at 5 s, after which publishing starts anyway. */
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }

    /* Integer nanoseconds, e.g. 1000 a second gives 1000000; deadlines advance from the start by
       this step, so a late send does not shift the ones after it. */
    const uint64_t period = 1000000000u / (uint64_t)rate;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t seq = 0; seq < total; ++seq) {
        next.tv_nsec += (long)period;
        /* Carries whole seconds out of tv_nsec so the timespec stays valid for clock_nanosleep. */
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
        char payload[64];
        /* The send time is taken after waking, so lateness of the sleep is not counted as transit. */
        const int len =
            snprintf(payload, sizeof payload, "%zu %llu", seq, (unsigned long long)nowNs());
        mosquitto_publish(pub, NULL, topic, len, payload, qos, false);
    }

    /* The stragglers: up to two seconds for the last ones to arrive. */
    for (int i = 0; i < 400; ++i) {
        pthread_mutex_lock(&r.lock);
        const size_t got = r.count;
        pthread_mutex_unlock(&r.lock);
        if (got >= total)
            break;
        /* 400 pauses of 5 ms: two seconds at most for the last messages. */
        struct timespec pause = {0, 5000000};
        nanosleep(&pause, NULL);
    }
    /* Disconnect first, then stop each network thread without forcing, so it ends once the
       disconnect is through. */
    mosquitto_disconnect(pub);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(pub, false);
    mosquitto_loop_stop(sub, false);

    pthread_mutex_lock(&r.lock);
    const size_t got = r.count;
    /* After the sort, the last element is the maximum printed below. */
    qsort(r.latencies, got, sizeof *r.latencies, compare);
    printf(
        "bare: sent %zu received %zu lost %zu reordered %zu p50 %.3f ms p99 %.3f ms max %.3f ms\n",
        total, got, total - got, r.reordered, percentileMs(r.latencies, got, 0.50),
        percentileMs(r.latencies, got, 0.99), got ? (double)r.latencies[got - 1] / 1e6 : 0.0);
    pthread_mutex_unlock(&r.lock);

    mosquitto_destroy(pub);
    mosquitto_destroy(sub);
    mosquitto_lib_cleanup();
    free(r.latencies);
    /* Exit status 0 only if every message arrived and none was reordered or repeated. */
    return got == total && r.reordered == 0 ? 0 : 1;
}
