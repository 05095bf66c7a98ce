#pragma once

// The small deterministic data set that kvn_simcluster loads unless told not to.

#include <string>
#include <string_view>
#include <vector>

namespace kvn::simcluster {

class cluster;

struct demo_blob
{
    std::string alias;
    std::string content;
    bool compressed;
};

// The blobs of the demo, in the order they are stored.
std::vector<demo_blob> demo_blobs();

// Stores every demo blob in the ring.
void seed_demo_data(cluster & ring);

} // namespace kvn::simcluster
