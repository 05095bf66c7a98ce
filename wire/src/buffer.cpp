#include "kvn/buffer.hpp"

#include <oneapi/tbb/cache_aligned_allocator.h>

#include <new>

namespace kvn {

namespace {

// Counts and buffer share one cache line of their own, so the counts of neighbouring buffers
// never share a line.
writable_shared_buffer make_shared_empty()
{
    return std::allocate_shared<byte_buffer>(tbb::cache_aligned_allocator<byte_buffer>());
}

} // namespace

writable_shared_buffer allocate_shared_buffer(std::size_t n)
{
    auto result = make_shared_empty();
    result->resize(n);
    return result;
}

writable_shared_buffer make_empty_shared_buffer()
{
    return make_shared_empty();
}

writable_shared_buffer make_shared_buffer_from_string(std::string_view text)
{
    auto result = make_shared_empty();
    result->resize(text.size() + 1);
    if (result->size() != text.size() + 1)
    {
        result->release();
        return result;
    }
    if (!text.empty()) std::memcpy(result->data(), text.data(), text.size());
    result->data()[text.size()] = 0;
    return result;
}

writable_shared_buffer make_result_buffer(std::size_t size) noexcept
{
    try
    {
        return allocate_shared_buffer(size);
    }
    catch (const std::bad_alloc &)
    {
        return nullptr;
    }
}

} // namespace kvn
