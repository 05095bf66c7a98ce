/*
 * Builds a select plan from a parsed statement and bounds the work it would start. prepare picks
 * the table whose columns the statement reads, copies offset, limit and tables, and turns the
 * statement's time ranges into sorted group-by windows. It then either expands a lone star into
 * one function per column (prepare_star) or collects the distinct native functions of the selected
 * expressions and checks each against the columns. Last, prepare_where either settles a constant
 * where clause at once or splits it per column. The window code in kvn::time counts in unsigned
 * 128-bit nanoseconds, so calendar counts times day lengths stay in range.
 */
#include "kvn/query/language/expression_printer.hpp"
#include "kvn/query/plan/select_plan.hpp"
#include "kvn/log/logger.hpp"

#include <algorithm>
#include <stdexcept>

namespace kvn::time {

namespace {

constexpr unsigned __int128 nanoseconds_per_day = 86'400ull * 1'000'000'000ull;

// A duration every field of which moves time forward or not at all, and one at least forward.
bool is_positive(const duration & d) noexcept
{
    // Special calendar counts are refused before as_number is read on them.
    if (d.years.is_special() || d.months.is_special() || d.weeks.is_special() || d.days.is_special()) return false;
    if (d.years.as_number() < 0 || d.months.as_number() < 0 || d.weeks.as_number() < 0 || d.days.as_number() < 0 ||
        d.seconds < 0 || d.nanoseconds < 0)
        return false;
    // Any negative field refuses the step and so does an all-zero one, so "1 month" passes while
    // "1 month, -1 day" does not.
    return !d.is_zero();
}

// The time one step of a positive duration spans with years and months of the given lengths.
unsigned __int128 step_length(const duration & d, unsigned days_a_year, unsigned days_a_month) noexcept
{
    // Callers reach this only after is_positive, so as_number is never negative here and the cast
    // keeps its value.
    const auto count = [](const calendar_count & c) { return static_cast<unsigned __int128>(c.as_number()); };
    // With days_a_month 28, a step of 1 month and 2 days spans (28 + 2) × 86 400 × 10^9
    // nanoseconds, plus its seconds and nanoseconds.
    return (count(d.years) * days_a_year + count(d.months) * days_a_month + count(d.weeks) + count(d.days)) *
               nanoseconds_per_day +
           static_cast<unsigned __int128>(d.seconds) * 1'000'000'000u + static_cast<unsigned __int128>(d.nanoseconds);
}

// The shortest a step can span (a month of 28 days, a year of twelve such), and what it spans as a
// rule (30 and 365 days).
unsigned __int128 shortest_step(const duration & d) noexcept
{
    // A year counted as 336 days never makes a step longer than it can really be, so dividing a
    // span by it overcounts windows rather than undercounting them.
    return step_length(d, 12 * 28, 28);
}

unsigned __int128 nominal_step(const duration & d) noexcept
{
    // Used only to size the reservation in split; a wrong guess costs a reallocation, not a wrong
    // result.
    return step_length(d, 365, 30);
}

// Nanoseconds from begin to end, 0 when the end is not after the begin.
unsigned __int128 span(const interval & range) noexcept
{
    // Begin {10 s, 900 000 000 ns} and end {11 s, 100 000 000 ns} give 1 × 10^9 − 800 000 000 =
    // 200 000 000 ns; the seconds are widened before the multiply.
    const __int128 length = (static_cast<__int128>(range.end.tv_sec) - range.begin.tv_sec) * 1'000'000'000 +
                            (static_cast<__int128>(range.end.tv_nsec) - range.begin.tv_nsec);
    return length > 0 ? static_cast<unsigned __int128>(length) : 0;
}

} // namespace

// Cuts [begin, end) into consecutive windows of one step each, the last clipped at the end. An
// empty range gives no windows, a zero step gives the range whole, and a step that is not positive
// or does not advance throws std::out_of_range.
interval_vector split(const interval & range, const duration & step)
{
    interval_vector windows;
    // A begin after the end also gives none, since the loop below never runs.
    if (range.begin == range.end) return windows;
    if (step.is_zero())
    {
        windows.push_back(range);
        return windows;
    }
    if (!is_positive(step)) throw std::out_of_range("a group-by step must move time forward");
    constexpr std::uint64_t most = kvn::query::select_plan::max_time_windows;
    // nominal is positive for any step that passed is_positive; the check keeps the division
    // defined, and the reservation is capped at the window limit.
    if (const unsigned __int128 nominal = nominal_step(step); nominal > 0)
        windows.reserve(static_cast<std::size_t>(std::min<unsigned __int128>(span(range) / nominal, most)));
    for (kvn::timespec start = range.begin; start < range.end;)
    {
        const kvn::timespec next = add_duration(start, step);
        // A step whose seconds wrap could land before its start and never reach the end.
        if (!(start < next)) throw std::out_of_range("a group-by step must move time forward");
        // Throws on the window that would go past max_time_windows, so the vector never holds
        // more.
        if (windows.size() == most) throw std::out_of_range("too many group-by windows");
        // Range days 0 to 10 with a 3-day step gives [0,3), [3,6), [6,9) and the clipped [9,10).
        windows.push_back(interval{start, next < range.end ? next : range.end});
        start = next;
    }
    return windows;
}

} // namespace kvn::time

namespace kvn::query {

namespace {

using kvn::kernel::aggregation_type;

// Alternatives 0 and 1 yield nothing, 2 is itself a native function, and 3 recurses into its
// single operand. Of the rest, those with lhs and rhs collect left before right; duplicates are
// kept here and removed by collect_native_functions.
std::list<native_function> native_function_collector(const expression & value)
{
    switch (value.index())
    {
    case 0:
    case 1: return {};
    case 2: return {std::get<2>(value)};
    case 3: return native_function_collector(std::get<3>(value)->operand);
    default:
        return std::visit(
            [](const auto & alternative) -> std::list<native_function> {
                if constexpr (requires { alternative->lhs; })
                {
                    std::list<native_function> functions = native_function_collector(alternative->lhs);
                    functions.splice(functions.end(), native_function_collector(alternative->rhs));
                    return functions;
                }
                else
                {
                    return {};
                }
            },
            value);
    }
}

// True only for a bare native function whose column is named "*", not for a star nested in an
// expression.
bool is_star(const expression & value) noexcept
{
    const auto * function = std::get_if<native_function>(&value);
    return function != nullptr && function->column.name == "*";
}

} // namespace

void name_expressions(select_plan & plan)
{
    plan.expression_names.resize(plan.expressions.size());
    std::size_t i = 0;
    // Names line up with expressions by index; each name is the printed form of its expression.
    for (const expression & value : plan.expressions) plan.expression_names[i++] = identifier(expression_printer(value));
}

// Returns the first listed table the columns resolve against, or nullptr. With descriptions, it is
// the first one named there. Without descriptions, it is any table when there is no as-of name,
// and otherwise the first whose identifier differs from the as-of table.
const table_entry * statement_columns(const std::vector<table_description> & descriptions, const identifier & asof,
                                      const table_entries & tables_with_columns)
{
    for (const table_entry & table : tables_with_columns)
    {
        const bool own = descriptions.empty()
                             ? asof.name.empty() || table.identifier != asof
                             : std::any_of(descriptions.begin(), descriptions.end(),
                                           [&](const table_description & d) { return d.identifier == table.identifier; });
        if (own) return &table;
    }
    return nullptr;
}

std::list<native_function> select_plan::collect_native_functions() const
{
    std::list<native_function> functions;
    for (const expression & value : expressions) functions.splice(functions.end(), native_function_collector(value));
    // Sorting by aggregation kind, then column, puts equal functions next to each other, which
    // unique needs, since it drops only adjacent repeats.
    functions.sort([](const native_function & a, const native_function & b) {
        const auto ka = static_cast<std::uint8_t>(a.function);
        const auto kb = static_cast<std::uint8_t>(b.function);
        return ka != kb ? ka < kb : a.column < b.column;
    });
    functions.unique();
    return functions;
}

kvn_error_t select_plan::make_time_windows(const select_statement & statement)
{
    const kvn::time::duration & step = statement.group_by;
    // A zero step makes one window per range, so only non-zero steps need a bound.
    if (!step.is_zero())
    {
        // Refused before a single window is made: a step that does not move forward would never
        // end, and a small one over long ranges would make windows without bound.
        if (!kvn::time::is_positive(step)) return kvn_e_invalid_argument;
        // A range of n steps makes n windows, and one more for a part of a step left at its end.
        const unsigned __int128 shortest = kvn::time::shortest_step(step);
        // Summed over all ranges, so many short ranges are bounded together, and the sum is
        // checked after each range so it stops early.
        unsigned __int128 most = 0;
        for (const auto & range : statement.ranges)
        {
            // Ceiling division. A 10-day span with a 3-day shortest step gives (10 + 3 − 1) / 3 =
            // 4, the most windows split can make for it.
            most += (kvn::time::span(range) + shortest - 1) / shortest;
            if (most > max_time_windows)
            {
                kvn::log::write(kvn::log::level::warning,
                                "a query's group-by makes more than {} windows (max_time_windows): refused",
                                max_time_windows);
                return kvn_e_invalid_argument;
            }
        }
    }
    kvn::time::interval_vector windows;
    try
    {
        for (const auto & range : statement.ranges)
        {
            // The bound above has passed, but split can still throw when a step lands at or before
            // its start.
            const kvn::time::interval_vector part = kvn::time::split(range, step);
            windows.insert(windows.end(), part.begin(), part.end());
        }
    }
    catch (const std::out_of_range &)
    {
        // intervals is left as it was on any failure, since it is assigned only at the end.
        return kvn_e_invalid_argument;
    }
    std::sort(windows.begin(), windows.end());
    // Overlapping ranges can yield identical windows; only exact duplicates are dropped, and
    // windows that only overlap are both kept.
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    intervals = std::move(windows);
    return kvn_e_ok;
}

kvn_error_t select_plan::prepare(const select_statement & statement,
                                 const std::vector<table_description> & descriptions,
                                 const table_entries & tables_with_columns)
{
    if (tables_with_columns.empty()) return kvn_e_invalid_argument;
    // Columns resolve against a table the statement reads, never against the as-of table alone.
    const table_entry * const columns = statement_columns(descriptions, statement.asof, tables_with_columns);
    if (columns == nullptr) return kvn_e_invalid_argument;
    // These are set before the window check, so a later failure leaves them set with intervals
    // unchanged.
    offset = statement.offset;
    limit = statement.limit;
    tables = descriptions;
    if (const kvn_error_t code = make_time_windows(statement); kvn_is_failure(code)) return code;

    // A star beside other expressions does not take this path and is refused in the loop below.
    if (statement.expressions.size() == 1 && is_star(statement.expressions.front()))
        return prepare_star(statement, *columns);

    expressions = statement.expressions;
    name_expressions(*this);
    const std::list<native_function> used = collect_native_functions();
    // functions is rebuilt before the loop fills it with entries for this statement.
    functions = decltype(functions)(8);
    functions.reserve(used.size());
    for (const native_function & function : used)
    {
        if (function.column.name == "*") return kvn_e_not_implemented;
        const column_entry * const entry = find_column(*columns, function.column);
        if (entry == nullptr) return kvn_e_column_not_found;
        // A plain column (no aggregation) is refused when there is a group-by, and an aggregation
        // is refused when there is an as-of table.
        if (function.function == aggregation_type::none ? !statement.group_by.is_zero() : !statement.asof.name.empty())
            return kvn_e_not_implemented;
        add_function(function, selected_column{function, entry->type, entry->column_value});
    }
    return prepare_where(statement.where, *columns);
}

kvn_error_t select_plan::prepare_star(const select_statement & statement, const table_entry & columns)
{
    // A group-by with a star is refused whatever aggregation the star carries.
    if (!statement.group_by.is_zero()) return kvn_e_not_implemented;
    const aggregation_type kind = std::get<native_function>(statement.expressions.front()).function;
    std::vector<column_entry> ordered = columns.columns;
    // Stable sort by column_value: expressions follow storage order, and columns with equal values
    // keep their table order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const column_entry & a, const column_entry & b) { return a.column_value < b.column_value; });
    expressions.clear();
    for (const column_entry & column : ordered) expressions.emplace_back(native_function{kind, column.identifier});
    name_expressions(*this);
    functions.reserve(ordered.size());
    for (const column_entry & column : ordered)
    {
        const native_function function{kind, column.identifier};
        add_function(function, selected_column{function, column.type, column.column_value});
    }
    return prepare_where(statement.where, columns);
}

// A condition that is always false gives every selected column a false condition and skips
// splitting. One that is always true clears column_conditions. Only a non-constant condition goes
// on to split_where.
kvn_error_t select_plan::prepare_where(const conditional_expression & condition, const table_entry & columns)
{
    switch (truth_value_of(condition))
    {
    case truth_value::is_false:
        column_conditions.reserve(functions.size());
        for (const auto & entry : functions) column_conditions.emplace(entry.first.column, false);
        return kvn_e_ok;
    case truth_value::is_true: column_conditions = decltype(column_conditions)(8); return kvn_e_ok;
    case truth_value::not_constant: break;
    }
    if (!asof_points.empty()) return kvn_e_not_implemented;
    return split_where(condition, columns);
}

} // namespace kvn::query
