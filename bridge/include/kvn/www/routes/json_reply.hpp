#pragma once

// The JSON documents the bridge writes itself, and the wrapping of any document as the reply of a
// JSON route: plain JSON, or JSONP when the request named a callback.

#include "kvn/client/core/query_result.hpp"
#include "kvn/sys/memory_budget.hpp"
#include "kvn/www/routes/route.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::www {

// Status 200; "application/json" with the document as it is, or, with a callback,
// "text/javascript" with callback(document);
route_reply json_reply(const std::string & callback, std::string document);

// {"alias":...,"content":<Base64 of the content, standard alphabet, '=' padding>}
std::string blob_to_json(const std::string & alias, const void * content, std::size_t size);

// {"query":...,"results":[<aliases in order>]}
std::string find_results_to_json(const std::string & query, const std::vector<std::string> & aliases);

// {"query":...,"scanned_rows_count":n,"tables_count":n,"tables":[{"table_name":...,"rows_count":n,
// "columns_count":n,"columns_names":[...],"results":[[cells]...]}...]}
// Timestamps print as ISO 8601 text with milliseconds (js) or as {"tv_sec","tv_nsec"} (native).
// A double that is not a finite number, and a js timestamp out of the calendar's range, print as
// null (JSON has no such values); a count prints as an unsigned integer; a cell of another type is
// left out of its row.
// With a charge (on a budget), the document's bytes are charged to it as they are written: past the
// budget memory_budget_exceeded is thrown. kvn_e_timeout is thrown once the calling thread's request
// deadline has passed.
std::string query_results_to_json(const std::string & query, const kvn_query_result_t & result, query_date_format date_format,
                                  kvn::sys::memory_charge * charge = nullptr);

} // namespace kvn::www
