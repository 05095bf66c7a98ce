#pragma once

#include <cassert>
#include <cstdint>
#include <new>
#include <utility>
#include <variant>

namespace kvn::query {

// The owning indirection of an operator node: one heap node per operator, owned by the value that
// holds it, so that a tagged union can contain itself.
//
// Copies are deep. A move hands the node over without allocating and leaves the source empty; an
// empty holder may only be destroyed or assigned to (the tree code never reads one).
//
// The holder also records how many operator nodes the longest path from this node down to a leaf
// passes through (this node counted), computed once from the operands when the node is built. The
// parsers check it against their nesting cap, so that no recursive walk over a parsed tree goes
// deeper than the cap. Operands are never replaced in a built node; a new node is built instead.
template <typename T>
class node_holder
{
public:
    // Implicit, so that building a condition from a node selects the node's own alternative.
    node_holder(const T & value) : _node(new T(value)), _depth(node_depth(*_node)) {}
    node_holder(T && value) : _node(new T(std::move(value))), _depth(node_depth(*_node)) {}

    // Builds the node in place from its constructor's arguments. The memory is taken first, so
    // when it cannot be had the arguments are left untouched (moved-in operands stay where they
    // are); a node whose construction only moves its arguments is then built without failure.
    template <typename... Args>
    explicit node_holder(std::in_place_t, Args &&... args)
        : _node(create(std::forward<Args>(args)...)), _depth(node_depth(*_node))
    {
    }

    node_holder(const node_holder & other)
        : _node(other._node != nullptr ? new T(*other._node) : nullptr), _depth(other._depth)
    {
    }
    node_holder(node_holder && other) noexcept
        : _node(std::exchange(other._node, nullptr)), _depth(std::exchange(other._depth, 0))
    {
    }

    // Copy-and-swap: the target is left as it was when the copy fails.
    node_holder & operator=(const node_holder & other)
    {
        node_holder copy(other);
        swap(copy);
        return *this;
    }
    node_holder & operator=(node_holder && other) noexcept
    {
        node_holder taken(std::move(other));
        swap(taken);
        return *this;
    }

    ~node_holder() { delete _node; }

    void swap(node_holder & other) noexcept
    {
        std::swap(_node, other._node);
        std::swap(_depth, other._depth);
    }

    T & get() noexcept
    {
        assert(_node != nullptr);
        return *_node;
    }
    const T & get() const noexcept
    {
        assert(_node != nullptr);
        return *_node;
    }
    T * operator->() noexcept { return &get(); }
    const T * operator->() const noexcept { return &get(); }
    T & operator*() noexcept { return get(); }
    const T & operator*() const noexcept { return get(); }

    // Operator nodes on the longest path from this node to a leaf, this node included.
    std::uint32_t depth() const noexcept { return _depth; }

    friend bool operator==(const node_holder & a, const node_holder & b)
    {
        if (a._node == nullptr || b._node == nullptr) return a._node == b._node;
        return *a._node == *b._node;
    }

private:
    template <typename... Args>
    static T * create(Args &&... args)
    {
        void * memory = ::operator new(sizeof(T));
        try
        {
            return ::new (memory) T(std::forward<Args>(args)...);
        }
        catch (...)
        {
            ::operator delete(memory);
            throw;
        }
    }

    T * _node;
    std::uint32_t _depth;
};

// Nodes on the longest path from the top of a tree (a tagged union of literals and node holders)
// to a leaf: 0 for a literal. Constant time: every node records its own depth when it is built.
template <typename... Alternatives>
std::uint32_t depth_of(const std::variant<Alternatives...> & tree) noexcept
{
    return std::visit(
        [](const auto & value) -> std::uint32_t {
            if constexpr (requires { value.depth(); })
                return value.depth();
            else
                return 0;
        },
        tree);
}

// The depth of a node with two operands or with one.
template <typename Node>
    requires requires(const Node & node) {
        node.lhs;
        node.rhs;
    }
std::uint32_t node_depth(const Node & node) noexcept
{
    const std::uint32_t left = depth_of(node.lhs);
    const std::uint32_t right = depth_of(node.rhs);
    return (left > right ? left : right) + 1;
}

template <typename Node>
    requires requires(const Node & node) { node.operand; }
std::uint32_t node_depth(const Node & node) noexcept
{
    return depth_of(node.operand) + 1;
}

} // namespace kvn::query
