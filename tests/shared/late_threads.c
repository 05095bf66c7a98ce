// Preloaded into a program by the tests that run it: every thread the program starts waits, before
// any code of its own runs, until the program has met a thread that the system would not start; and
// from then on those threads find no memory. So each thread that started before the system ran out
// runs only after it has, and finds it still out: the widest window there is, every time, however
// the processors are shared out. The thread that was refused one goes on as it would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>

void * __libc_malloc(size_t size);
void * __libc_calloc(size_t count, size_t size);
void * __libc_realloc(void * p, size_t size);
void * __libc_memalign(size_t alignment, size_t size);

typedef void * (*thread_body)(void *);
typedef int (*create_function)(pthread_t *, const pthread_attr_t *, thread_body, void *);

// Each held thread's body, in a place of its own: a held thread must not free anything, which would
// set up its allocator's caches before its time.
enum { place_count = 8192 };
static struct
{
    thread_body body;
    void * argument;
} places[place_count];
static atomic_size_t next_place;

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t refused = PTHREAD_COND_INITIALIZER;
static bool one_refused = false;

static __thread bool out_of_memory __attribute__((tls_model("initial-exec")));

static void * held(void * place)
{
    const size_t i = (size_t)place;
    pthread_mutex_lock(&mutex);
    while (!one_refused) pthread_cond_wait(&refused, &mutex);
    pthread_mutex_unlock(&mutex);
    out_of_memory = true;
    return places[i].body(places[i].argument);
}

int pthread_create(pthread_t * thread, const pthread_attr_t * attributes, thread_body body, void * argument)
{
    static create_function create;
    if (!create) create = (create_function)dlsym(RTLD_NEXT, "pthread_create");
    const size_t i = atomic_fetch_add(&next_place, 1);
    if (i >= place_count) return create(thread, attributes, body, argument);
    places[i].body = body;
    places[i].argument = argument;
    const int error = create(thread, attributes, held, (void *)i);
    if (error != 0)
    {
        pthread_mutex_lock(&mutex);
        one_refused = true;
        pthread_cond_broadcast(&refused);
        pthread_mutex_unlock(&mutex);
    }
    return error;
}

static bool refuse(void)
{
    if (!out_of_memory) return false;
    errno = ENOMEM;
    return true;
}

void * malloc(size_t size) { return refuse() ? NULL : __libc_malloc(size); }
void * calloc(size_t count, size_t size) { return refuse() ? NULL : __libc_calloc(count, size); }
void * realloc(void * p, size_t size) { return refuse() ? NULL : __libc_realloc(p, size); }
void * memalign(size_t alignment, size_t size) { return refuse() ? NULL : __libc_memalign(alignment, size); }
void * aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void ** out, size_t alignment, size_t size)
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (refuse()) return ENOMEM;
    void * p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
