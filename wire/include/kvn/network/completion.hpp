#pragma once

// Completions: the small callables through which asynchronous work reports its outcome, and the
// outcome itself.
//
// A completion stores its callable inside the object (never on the general heap) and is always
// shared as a pointer to a constant completion, allocated with its counts in one block of the
// scalable allocator:
//
//     kvn::shared_completion done = kvn::make_completion([q = query](kvn::operation_result r) {
//         return q->finish(r);
//     });
//     kvn::completion::complete_with_error(done, ec);

#include "kvn/buffer.hpp"
#include "kvn/util/error_category.hpp"

#include <oneapi/tbb/scalable_allocator.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kvn {

// The outcome handed to a completion: an error code and, on success, the buffer that holds the
// reply's bytes (the views of a decoded reply point into it, so it must be kept with the reply).
struct operation_result
{
    error_code error{};
    shared_buffer reply;

    operation_result() noexcept = default;
    // Success with the reply buffer (the caller's pointer is taken over).
    explicit operation_result(shared_buffer r) noexcept : error(make_system_error(0)), reply(std::move(r)) {}
    // A failure (or success) without a reply.
    operation_result(error_code e) noexcept : error(e) {}
    operation_result(error_code e, shared_buffer r) noexcept : error(e), reply(std::move(r)) {}
};

template <typename Signature, std::size_t Capacity, std::size_t Alignment = alignof(std::max_align_t)>
class inplace_function;

// A type-erased callable kept in Capacity bytes aligned to Alignment inside the object. A callable
// that does not fit is refused at compile time (the constructor takes part in overload resolution
// only when it fits), so nothing ever spills to the heap.
template <typename R, typename... Args, std::size_t Capacity, std::size_t Alignment>
class inplace_function<R(Args...), Capacity, Alignment>
{
public:
    static constexpr std::size_t capacity = Capacity;
    static constexpr std::size_t alignment = Alignment;

    enum class operation : int
    {
        destroy = 0,
        copy = 1,
        move = 2,
    };

    template <typename F>
    static constexpr bool fits = sizeof(F) <= Capacity && Alignment % alignof(F) == 0;

    inplace_function() noexcept = default;

    template <typename F, typename D = std::decay_t<F>>
        requires(!std::is_same_v<D, inplace_function> && fits<D> && std::is_invocable_r_v<R, const D &, Args...>
                 && std::is_copy_constructible_v<D>)
    inplace_function(F && f) noexcept(std::is_nothrow_constructible_v<D, F &&>)
        : _invoke(&invoke_stored<D>)
        , _manage(&manage_stored<D>)
    {
        ::new (static_cast<void *>(_storage)) D(std::forward<F>(f));
    }

    inplace_function(const inplace_function & other) : _invoke(other._invoke), _manage(other._manage)
    {
        if (_manage) _manage(_storage, const_cast<std::byte *>(other._storage), operation::copy);
    }

    inplace_function(inplace_function && other) noexcept : _invoke(other._invoke), _manage(other._manage)
    {
        if (_manage) _manage(_storage, other._storage, operation::move);
    }

    inplace_function & operator=(const inplace_function & other)
    {
        if (this != &other)
        {
            inplace_function copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    inplace_function & operator=(inplace_function && other) noexcept
    {
        if (this != &other)
        {
            reset();
            _invoke = other._invoke;
            _manage = other._manage;
            if (_manage) _manage(_storage, other._storage, operation::move);
        }
        return *this;
    }

    ~inplace_function() { reset(); }

    explicit operator bool() const noexcept { return _invoke != nullptr; }

    // Calls the stored callable; an empty function raises std::bad_function_call.
    R operator()(Args... args) const
    {
        if (!_invoke) throw std::bad_function_call();
        return _invoke(std::forward<Args>(args)..., _storage);
    }

    // Completion helpers: call a shared completion, when there is one, with an error and no reply,
    // or with success and no reply. The completion's own result is dropped.
    template <typename Shared>
    static void complete_with_error(const Shared & completion, const error_code & error)
        requires std::is_same_v<R, error_code>
    {
        if (completion) (void)(*completion)(operation_result(error));
    }

    template <typename Shared>
    static void complete_success(const Shared & completion)
        requires std::is_same_v<R, error_code>
    {
        if (completion) (void)(*completion)(operation_result(make_system_error(0)));
    }

private:
    using invoke_fn = R (*)(Args..., const std::byte *);
    using manage_fn = void (*)(std::byte * destination, std::byte * source, operation op);

    template <typename D>
    static R invoke_stored(Args... args, const std::byte * storage)
    {
        return std::invoke(*std::launder(reinterpret_cast<const D *>(storage)), std::forward<Args>(args)...);
    }

    template <typename D>
    static void manage_stored(std::byte * destination, std::byte * source, operation op)
    {
        switch (op)
        {
        case operation::destroy:
            std::launder(reinterpret_cast<D *>(destination))->~D();
            break;
        case operation::copy:
            ::new (static_cast<void *>(destination)) D(*std::launder(reinterpret_cast<const D *>(source)));
            break;
        case operation::move:
            ::new (static_cast<void *>(destination)) D(std::move(*std::launder(reinterpret_cast<D *>(source))));
            break;
        }
    }

    void reset() noexcept
    {
        if (_manage) _manage(_storage, nullptr, operation::destroy);
        _invoke = nullptr;
        _manage = nullptr;
    }

    invoke_fn _invoke{nullptr};
    manage_fn _manage{nullptr};
    alignas(Alignment) std::byte _storage[Capacity];
};

// The completion of asynchronous client work: called with the outcome, returns an error code to
// whoever invoked it.
using completion = inplace_function<error_code(operation_result), 392, 16>;
using shared_completion = std::shared_ptr<const completion>;

// One block of the scalable allocator for the counts and the completion.
template <typename F>
shared_completion make_completion(F && f)
{
    return std::allocate_shared<const completion>(tbb::scalable_allocator<completion>(), completion(std::forward<F>(f)));
}

} // namespace kvn
