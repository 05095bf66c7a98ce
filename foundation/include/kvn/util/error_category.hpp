#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvn::util {

// Base of the program's own categories. Constructing one registers it under its wire id,
// so that a code read from a peer maps back onto the same category object.
class error_category : public boost::system::error_category
{
protected:
    explicit error_category(std::uint8_t registry_id) noexcept;
    // Trivial on purpose: the categories stay usable by codes that outlive static destruction,
    // and destroying one never touches the registry.
    ~error_category() = default;
};

// Process-wide map between categories and their one-byte wire ids. Written only while the
// categories come into being during static initialisation; read-only (and lock-free) afterwards.
class error_category_registry
{
public:
    // The registry with every category of the program registered.
    static error_category_registry & instance();

    // Only the low 8 bits of the id count; ids skipped by growth hold the generic category.
    void register_category(std::uint32_t id, const boost::system::error_category * category);
    // The generic category for an id nobody registered.
    const boost::system::error_category & category_of(std::uint8_t id) const noexcept;
    // 0 (the generic category's id) for a category that was never registered.
    std::uint8_t id_of(const boost::system::error_category * category) const noexcept;
    std::size_t size() const noexcept { return _categories.size(); }

private:
    friend class error_category;

    error_category_registry();
    // The registry holding at least the library categories; does not force the program's own.
    static error_category_registry & storage();

    std::vector<const boost::system::error_category *> _categories;
};

} // namespace kvn::util

// The nine categories live in the global namespace, reached through their accessors only.
// Each may be called from any static initialiser: the category is built on first use.
const boost::system::error_category & client_category() noexcept;
const boost::system::error_category & kernel_category() noexcept;
const boost::system::error_category & persistence_category() noexcept;
const boost::system::error_category & query_category() noexcept;
const boost::system::error_category & chord_category() noexcept;
const boost::system::error_category & network_category() noexcept;
const boost::system::error_category & protocol_category() noexcept;
const boost::system::error_category & crypto_category() noexcept;
const boost::system::error_category & serialization_category() noexcept;

namespace kvn {

using error_code = boost::system::error_code;

inline error_code make_generic_error(int value) noexcept
{
    return error_code(value, boost::system::generic_category());
}

inline error_code make_system_error(int value) noexcept
{
    return error_code(value, boost::system::system_category());
}

// The last operating-system error (errno) as a system-category code.
error_code last_system_error() noexcept;

} // namespace kvn
