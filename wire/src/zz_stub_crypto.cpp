// Temporary stand-ins for the error categories until the foundation's own land.
#include "kvn/util/error_category.hpp"

#include <string>

namespace {

// A category that carries only a name; its messages read as the name, a space and the number, e.g.
// "kvn crypto 3".
class stub_category final : public boost::system::error_category
{
public:
    explicit stub_category(const char * name) noexcept : _name(name) {}
    const char * name() const noexcept override { return _name; }
    std::string message(int value) const override { return std::string(_name) + " " + std::to_string(value); }

private:
    const char * _name;
};

} // namespace

// Each accessor builds its category on first call and returns that same object afterwards.
const boost::system::error_category & crypto_category() noexcept
{
    static const stub_category category("kvn crypto");
    return category;
}

const boost::system::error_category & protocol_category() noexcept
{
    static const stub_category category("kvn protocol");
    return category;
}

const boost::system::error_category & serialization_category() noexcept
{
    static const stub_category category("kvn serialization");
    return category;
}
