// Replaced by the first bridge sources.
namespace kvn::www {}
