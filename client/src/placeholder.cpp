// Replaced by the first client sources.
namespace kvn::client {}
