#include "kvn/simcluster/demo_data.hpp"

#include "kvn/simcluster/cluster.hpp"

namespace kvn::simcluster {

std::vector<demo_blob> demo_blobs()
{
    std::string table;
    for (int i = 0; i < 64; ++i) table += "row " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return {
        {"demo_greeting", "Hello from the simulated kelvarin cluster!", false},
        {"demo_table", table, true},
        {"demo_json", R"({"name":"demo","values":[1,2,3]})", false},
        {"demo_bytes", bytes, false},
        {"demo_empty", "", false},
    };
}

void seed_demo_data(cluster & ring)
{
    for (const demo_blob & b : demo_blobs()) ring.put_blob(b.alias, b.content, b.compressed);
}

} // namespace kvn::simcluster
