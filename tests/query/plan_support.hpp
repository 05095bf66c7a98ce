#pragma once

// Small builders shared by the select plan suites: parsed statements, tables with columns, and a
// compact text of a split top.

#include "kvn/query/plan/select_plan.hpp"

#include <initializer_list>
#include <string>
#include <tuple>

namespace kvn::test {

// A statement parsed, folded and annotated as a query would be; the parse must succeed.
kvn::query::select_statement parsed_statement(const std::string & text);

// A table whose columns are given as {name, type code, index}, sorted by name as the plan expects.
kvn::query::table_entry table_with(const char * name,
                                   std::initializer_list<std::tuple<const char *, std::uint8_t, std::uint64_t>> columns);

// The statement's own table descriptions by name.
std::vector<kvn::query::table_description> descriptions_of(std::initializer_list<const char *> names);

// identifier leaves by name, nodes as operator(operands) with the operator tag's name.
std::string describe_top(const kvn::query::sub_conditional_expression & top);

} // namespace kvn::test
