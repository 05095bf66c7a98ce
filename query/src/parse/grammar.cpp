// The condition, select-expression, select-statement and find-statement grammars, and the two
// parse entries.

#include "grammar_lexical.hpp"

#include "kvn/query/parse/dependencies.hpp"
#include "kvn/query/parse/fold.hpp"
#include "kvn/time/clock.hpp"

#include <new>

namespace kvn::query {

namespace grammar {

namespace {

using qi::_1;
using qi::_a;
using qi::_pass;
using qi::_val;
using qi::lit;
using ascii::no_case;

// ---- actions of the condition and select-expression grammars ----------------------------------

struct set_identifier_impl
{
    // Stores a parsed identifier as the tree's identifier alternative, replacing whatever the tree
    // held; here only the condition factor rule uses it.
    template <typename Tree>
    void operator()(Tree & value, identifier & name) const
    {
        value = std::move(name);
    }
};
const phx::function<set_identifier_impl> set_identifier;

struct set_string_impl
{
    // A quoted string becomes a string operand of a condition; the select-expression grammar has
    // no string literals, so there is no overload for expression.
    void operator()(conditional_expression & value, std::string & text) const { value = std::move(text); }
};
const phx::function<set_string_impl> set_string;

// An unsigned literal of a condition is its 64-bit pattern read as signed.
struct set_integer_impl
{
    // Conditions carry only signed integers, so 18446744073709551615 becomes -1 and
    // 9223372036854775808 becomes the lowest int64 value; values up to 9223372036854775807 keep
    // their meaning.
    void operator()(conditional_expression & value, std::uint64_t n) const noexcept
    {
        value.emplace<std::int64_t>(static_cast<std::int64_t>(n));
    }
    // Select expressions keep the unsigned alternative, so the same digits give a different type
    // than in a condition.
    void operator()(expression & value, std::uint64_t n) const noexcept { value.emplace<std::uint64_t>(n); }
};
const phx::function<set_integer_impl> set_integer;

struct set_real_impl
{
    template <typename Tree>
    void operator()(Tree & value, double x) const noexcept
    {
        // The template keyword is required because emplace is a member template of a dependent
        // type; the same action serves both tree types.
        value.template emplace<double>(x);
    }
};
const phx::function<set_real_impl> set_real;

struct set_boolean_impl
{
    void operator()(conditional_expression & value, bool b) const noexcept { value.emplace<bool>(b); }
};
const phx::function<set_boolean_impl> set_boolean;

template <typename Op>
struct build_match_impl
{
    // Points at the parse state owned by the grammar set; it is set once in tree_actions'
    // constructor and is not owned here.
    parse_state * state;

    void operator()(conditional_expression & value, std::string & pattern) const
    {
        // The new node sits one level above the current left operand, so that depth is checked
        // against the parse state before anything is built.
        state->check_depth(depth_of(value) + 1);
        regex literal = compiled_literal<Op>(std::move(pattern));
        // The text left of the operator, already in value, becomes the left operand and the regex
        // literal the right; the pattern never goes through the expression rules.
        value = make_binary<Op>(std::move(value), std::move(literal));
    }
};

struct native_function_impl
{
    // Raw columns use the same shape, with aggregation_type::none as the function.
    native_function operator()(kvn::kernel::aggregation_type function, identifier & column) const
    {
        return native_function{function, std::move(column)};
    }
};
const phx::function<native_function_impl> make_native_function;

// The actions that need the parse state, made for one parse.
struct tree_actions
{
    // Each alias wraps an action type holding a parse_state pointer, so one phx::function object
    // per operator carries the state into the semantic actions.
    template <typename Op>
    using binary = phx::function<build_binary_impl<Op>>;
    template <typename Op>
    using unary = phx::function<build_unary_impl<Op>>;
    template <typename Op>
    using matcher = phx::function<build_match_impl<Op>>;

    binary<or_> build_or;
    binary<and_> build_and;
    binary<bitwise_and> build_bitwise_and;
    binary<greater_equal> build_greater_equal;
    binary<less_equal> build_less_equal;
    binary<not_equal> build_not_equal;
    binary<less> build_less;
    binary<equal> build_equal;
    binary<greater> build_greater;
    binary<plus> build_plus;
    binary<minus> build_minus;
    binary<times> build_times;
    binary<divide> build_divide;
    unary<not_> build_not;
    unary<negation> build_negation;
    matcher<match> build_match;
    matcher<no_match> build_no_match;
    matcher<insensitive_match> build_insensitive_match;
    matcher<no_insensitive_match> build_no_insensitive_match;
    // Nesting bookkeeping for signs and parentheses: each enter or enter_group in a rule is
    // matched by leave or group_failed on both the success and the failure path.
    phx::function<enter_impl> enter;
    phx::function<leave_impl> leave;
    phx::function<enter_group_impl> enter_group;
    phx::function<group_failed_impl> group_failed;

    // Every action gets the address of the same state, which must outlive this object;
    // select_grammar ensures that by declaring state first.
    explicit tree_actions(parse_state & state)
        : build_or{{&state}}
        , build_and{{&state}}
        , build_bitwise_and{{&state}}
        , build_greater_equal{{&state}}
        , build_less_equal{{&state}}
        , build_not_equal{{&state}}
        , build_less{{&state}}
        , build_equal{{&state}}
        , build_greater{{&state}}
        , build_plus{{&state}}
        , build_minus{{&state}}
        , build_times{{&state}}
        , build_divide{{&state}}
        , build_not{{&state}}
        , build_negation{{&state}}
        , build_match{{&state}}
        , build_no_match{{&state}}
        , build_insensitive_match{{&state}}
        , build_no_insensitive_match{{&state}}
        , enter{{&state}}
        , leave{{&state}}
        , enter_group{{&state}}
        , group_failed{{&state}}
    {
    }
};

// ---- the condition grammar --------------------------------------------------------------------

template <typename Tree>
using tree_rule = qi::rule<iterator, Tree(), skipper>;
// The local iterator (_a) keeps what enter_group stored, so group_failed can be handed it when the
// parenthesized body does not match.
template <typename Tree>
using group_rule = qi::rule<iterator, Tree(), qi::locals<iterator>, skipper>;

struct condition_rules
{
    // Precedence rises down the list: or, and, not, &, one comparison, + and -, * and /, then
    // factors; each rule calls the next tighter one.
    tree_rule<conditional_expression> logic_or, logic_and, logic_not, bitwise_and_rule, relation, expression_rule,
        term, factor, signed_factor, integral_value;
    group_rule<conditional_expression> group;

    // The rules hold references to each other and to the lexical rules, so this object must stay
    // where it was built and lexical must outlive it.
    condition_rules(const lexical_rules & lexical, const tree_actions & act)
    {
        const auto & quoted_string = lexical.quoted_string;

        // An operand is expected after "or", "and" and "&"; elsewhere a mismatch only ends the rule.
        logic_or = logic_and[assign(_val, _1)] >> *(no_case["or"] > logic_and[act.build_or(_val, _1)]);
        logic_and = logic_not[assign(_val, _1)] >> *(no_case["and"] > logic_not[act.build_and(_val, _1)]);
        // A leading "not" applies to a whole &-chain; if that first alternative fails, the chain
        // is parsed again without it.
        logic_not = (no_case["not"] >> bitwise_and_rule)[act.build_not(_val, _1)] | bitwise_and_rule[assign(_val, _1)];
        bitwise_and_rule = relation[assign(_val, _1)] >> *(lit('&') > relation[act.build_bitwise_and(_val, _1)]);
        // A relation holds at most one comparison, so in "a < b < c" the "< c" is left unparsed.
        // Two-character operators precede their one-character prefixes; for "~*", the '~' branch
        // fails softly on the '*' because quoted_string opens with a plain quote match, and the
        // alternatives go on until "~*" matches. Pattern operators take only a quoted string on
        // the right.
        relation = expression_rule[assign(_val, _1)] >>
                   -((">=" >> expression_rule)[act.build_greater_equal(_val, _1)] |
                     ("<=" >> expression_rule)[act.build_less_equal(_val, _1)] |
                     ("!=" >> expression_rule)[act.build_not_equal(_val, _1)] |
                     ('<' >> expression_rule)[act.build_less(_val, _1)] |
                     ('=' >> expression_rule)[act.build_equal(_val, _1)] |
                     ('>' >> expression_rule)[act.build_greater(_val, _1)] |
                     ('~' >> quoted_string)[act.build_match(_val, _1)] |
                     ("!~" >> quoted_string)[act.build_no_match(_val, _1)] |
                     ("~*" >> quoted_string)[act.build_insensitive_match(_val, _1)] |
                     ("!~*" >> quoted_string)[act.build_no_insensitive_match(_val, _1)]);
        // A quoted string is an operand on its own: it takes no + or - after it, so in "'a' + 1"
        // the "+ 1" stays unparsed.
        expression_rule = quoted_string[set_string(_val, _1)] |
                          (term[assign(_val, _1)] >> *(('+' >> term)[act.build_plus(_val, _1)] |
                                                       ('-' >> term)[act.build_minus(_val, _1)]));
        // Operators are left-associative: "8 / 2 / 2" builds divide(divide(8, 2), 2).
        term = factor[assign(_val, _1)] >>
               *(('*' >> factor)[act.build_times(_val, _1)] | ('/' >> factor)[act.build_divide(_val, _1)]);
        // Numbers are tried before identifiers because identifier_rule also accepts digits; "-"
        // wraps its operand in a negation node, while "+" passes the operand through unchanged,
        // both after one nesting level in signed_factor.
        factor = group[assign(_val, _1)] | ('-' >> signed_factor)[act.build_negation(_val, _1)] |
                 ('+' >> signed_factor)[assign(_val, _1)] | integral_value[assign(_val, _1)] |
                 lexical.identifier_rule[set_identifier(_val, _1)];
        // A prefix sign nests one level; the level is left whether the operand matched or not.
        signed_factor = qi::eps[act.enter()] >> (factor[(assign(_val, _1), act.leave())] | (qi::eps[act.leave()] >> !qi::eps));
        // raw[eps] yields an empty range at the current position; enter_group receives it, the
        // pass flag, which lets it refuse the group, and the local _a. Without a matching "(...)",
        // group_failed gets _a and !eps makes the rule fail; on success leave closes the level.
        group = qi::raw[qi::eps][act.enter_group(_1, _pass, _a)] >>
                (('(' >> logic_or >> ')')[(assign(_val, _1), act.leave())] | (qi::eps[act.group_failed(_a)] >> !qi::eps));
        // Reals come before integers so "1.5" is not cut at "1", while real_shape keeps "15" out
        // of the real parser. true and false are matched case-sensitively and, being ahead of
        // identifiers in factor, read as booleans rather than names.
        integral_value = lexical.double_value[set_real(_val, _1)] | lexical.uint64_value[set_integer(_val, _1)] |
                         lit("true")[set_boolean(_val, true)] | lit("false")[set_boolean(_val, false)];
    }
};

// ---- the select-expression grammar ------------------------------------------------------------

struct expression_rules
{
    // Aggregation names from the kernel, each mapping to its aggregation type.
    qi::symbols<char, kvn::kernel::aggregation_type> aggregations;
    qi::symbols<char, identifier> predefined_identifiers;

    qi::rule<iterator, std::list<expression>(), skipper> expressions;
    tree_rule<expression> bitwise_and_rule, expression_rule, term, factor, signed_factor, integral_value;
    group_rule<expression> group;
    qi::rule<iterator, native_function(), skipper> function_or_raw, function, raw;
    qi::rule<iterator, identifier(), skipper> identifier_or_predefined;

    expression_rules(const lexical_rules & lexical, const tree_actions & act)
    {
        // Registers every value from 0 up to, not including, none under its kernel name; none
        // stays out, as it marks a raw column.
        for (std::uint8_t kind = 0; kind < static_cast<std::uint8_t>(kvn::kernel::aggregation_type::none); ++kind)
        {
            const auto type = static_cast<kvn::kernel::aggregation_type>(kind);
            aggregations.add(std::string(kvn::kernel::aggregation_name(type)), type);
        }
        // identifier_rule excludes '*', so "*" can only be read through this table, as a function
        // argument or a raw column.
        predefined_identifiers.add("*", identifier("*"));

        // One or more expressions separated by commas; there are no comparisons or logic operators
        // here, and & binds loosest.
        expressions = bitwise_and_rule % ',';
        // Unlike the condition grammar, a '&' with nothing valid after it fails softly and is left
        // in the input.
        bitwise_and_rule = expression_rule[assign(_val, _1)] >> *(('&' >> expression_rule)[act.build_bitwise_and(_val, _1)]);
        expression_rule = term[assign(_val, _1)] >>
                          *(('+' >> term)[act.build_plus(_val, _1)] | ('-' >> term)[act.build_minus(_val, _1)]);
        term = factor[assign(_val, _1)] >>
               *(('*' >> factor)[act.build_times(_val, _1)] | ('/' >> factor)[act.build_divide(_val, _1)]);
        // Same order as in conditions; anything that is not a group, signed factor or number is
        // read as a function call or a column.
        factor = group[assign(_val, _1)] | ('-' >> signed_factor)[act.build_negation(_val, _1)] |
                 ('+' >> signed_factor)[assign(_val, _1)] | integral_value[assign(_val, _1)] |
                 function_or_raw[assign(_val, _1)];
        signed_factor = qi::eps[act.enter()] >> (factor[(assign(_val, _1), act.leave())] | (qi::eps[act.leave()] >> !qi::eps));
        group = qi::raw[qi::eps][act.enter_group(_1, _pass, _a)] >>
                (('(' >> bitwise_and_rule >> ')')[(assign(_val, _1), act.leave())] |
                 (qi::eps[act.group_failed(_a)] >> !qi::eps));
        integral_value = lexical.double_value[set_real(_val, _1)] | lexical.uint64_value[set_integer(_val, _1)];
        // function is tried first: for a name that starts with an aggregation name but is not
        // followed by "(", such as one with more letters after it, function fails and raw reads
        // the whole name as a column with aggregation none.
        function_or_raw = function | raw;
        // _1 is the aggregation type from the symbol table, _2 the column inside the parentheses.
        function = (aggregations >> '(' >> identifier_or_predefined >> ')')[_val = make_native_function(_1, qi::_2)];
        raw = identifier_or_predefined[_val = make_native_function(kvn::kernel::aggregation_type::none, _1)];
        // "*" is tried before quoted or bare identifiers.
        identifier_or_predefined = predefined_identifiers | lexical.quoted_identifier;
    }
};

// ---- the find statement -----------------------------------------------------------------------

struct find_rules
{
    // Keyword table for "type = ..." terms; "int" and "integer" both give entry_type::integer, and
    // matching is case-sensitive.
    qi::symbols<char, kvn::kernel::entry_type> entry_types;
    qi::rule<iterator, find_request(), skipper> request;
    qi::rule<iterator, find_request::term(), skipper> term, negated_term;
    qi::rule<iterator, find_request::tag(), skipper> tag_term;
    qi::rule<iterator, find_request::entry_type(), skipper> type_term;

    // Appends each parsed term in input order onto whatever the request already holds, which
    // parse_find_query clears first.
    struct push_term_impl
    {
        void operator()(find_request & request, find_request::term & term) const
        {
            request.terms.push_back(std::move(term));
        }
    };
    struct tag_impl
    {
        find_request::tag operator()(std::string & name) const { return find_request::tag{std::move(name)}; }
    };
    struct negated_impl
    {
        // Only tag terms reach this action, so only tags can be negated.
        find_request::term operator()(find_request::tag & tag) const { return make_tag_negation(std::move(tag)); }
    };
    struct type_impl
    {
        find_request::entry_type operator()(kvn::kernel::entry_type type) const noexcept
        {
            return find_request::entry_type{type};
        }
    };

    explicit find_rules(const lexical_rules & lexical)
    {
        using kvn::kernel::entry_type;
        entry_types.add("blob", entry_type::blob)("int", entry_type::integer)("integer", entry_type::integer)(
            "hset", entry_type::hset)("tag", entry_type::tag)("deque", entry_type::deque)("stream", entry_type::stream)(
            "ts", entry_type::ts);

        const phx::function<push_term_impl> push_term;
        const phx::function<tag_impl> make_tag;
        const phx::function<negated_impl> make_negated;
        const phx::function<type_impl> make_type;

        // After "find" every piece is expected, so a missing '(', a bad term or a missing ')'
        // throws an expectation failure instead of returning false. Terms are joined by "and"
        // only, and negated terms are tried first.
        request = no_case["find"] > '(' >
                  ((negated_term | term)[push_term(_val, _1)] % no_case["and"] > ')');
        term = tag_term[_val = _1] | type_term[_val = _1];
        // Tag names must be quoted strings.
        tag_term = (no_case["tag"] > '=' > lexical.quoted_string)[_val = make_tag(_1)];
        type_term = (no_case["type"] > '=' > entry_types)[_val = make_type(_1)];
        // "not" must be followed by a tag term; "not type = ..." throws.
        negated_term = (no_case["not"] > tag_term)[_val = make_negated(_1)];
    }
};

// ---- the select statement ---------------------------------------------------------------------

struct statement_rules
{
    qi::rule<iterator, select_statement(), skipper> statement;
    qi::rule<iterator, table_reference(), skipper> table;

    struct take_expressions_impl
    {
        void operator()(select_statement & s, std::list<expression> & e) const { s.expressions = std::move(e); }
    };
    struct push_table_impl
    {
        void operator()(select_statement & s, table_reference & t) const { s.tables.push_back(std::move(t)); }
    };
    struct take_ranges_impl
    {
        void operator()(select_statement & s, kvn::time::interval_vector & r) const { s.ranges = std::move(r); }
    };
    struct take_where_impl
    {
        void operator()(select_statement & s, conditional_expression & c) const { s.where = std::move(c); }
        void operator()(select_statement & s) const { s.where = true; }
    };
    struct take_group_by_impl
    {
        void operator()(select_statement & s, const kvn::time::duration & d) const noexcept { s.group_by = d; }
    };
    struct take_asof_impl
    {
        void operator()(select_statement & s, identifier & i) const { s.asof = std::move(i); }
    };
    struct take_limit_impl
    {
        void operator()(select_statement & s, std::uint64_t n) const noexcept { s.limit = n; }
    };
    struct take_offset_impl
    {
        void operator()(select_statement & s, std::uint64_t n) const noexcept { s.offset = n; }
    };

    statement_rules(const lexical_rules & lexical, const time_rules & time, const condition_rules & condition,
                    const expression_rules & expressions, const find_rules & find)
    {
        const phx::function<take_expressions_impl> take_expressions;
        const phx::function<push_table_impl> push_table;
        const phx::function<take_ranges_impl> take_ranges;
        const phx::function<take_where_impl> take_where;
        const phx::function<take_group_by_impl> take_group_by;
        const phx::function<take_asof_impl> take_asof;
        const phx::function<take_limit_impl> take_limit;
        const phx::function<take_offset_impl> take_offset;

        // A find(...) request may stand in place of a table name; otherwise the name is a quoted
        // or bare identifier.
        table = find.request[_val = _1] | lexical.quoted_identifier[_val = _1];
        // The absent clauses leave their defaults (true, zero duration, empty name, 0, 0).
        statement = no_case["select"] >> expressions.expressions[take_expressions(_val, _1)] >> no_case["from"] >>
                    (table[push_table(_val, _1)] % ',') >> no_case["in"] >> time.time_ranges[take_ranges(_val, _1)] >>
                    ((no_case["where"] >> condition.logic_or)[take_where(_val, _1)] | qi::eps[take_where(_val)]) >>
                    -((no_case["group"] > no_case["by"] > time.time_duration)[take_group_by(_val, _1)]) >>
                    -((no_case["asof"] > '(' > lexical.identifier_rule > ')')[take_asof(_val, _1)]) >>
                    -((no_case["limit"] > lexical.uint64_value)[take_limit(_val, _1)]) >>
                    -((no_case["offset"] > lexical.uint64_value)[take_offset(_val, _1)]) >> -lit(';');
    }
};

// Every grammar of a select statement, built for one parse.
struct select_grammar
{
    // Members are built in declaration order: state before actions, which take its address, and
    // each rule set after the sets it references; the whole set must not be copied or moved, since
    // rules refer to sibling members.
    parse_state state;
    tree_actions actions;
    lexical_rules lexical;
    time_rules time;
    condition_rules condition;
    expression_rules expressions;
    find_rules find;
    statement_rules statement;

    // The parse state gets the bounds of the text, and now fixes the predefined time points of
    // this parse.
    select_grammar(iterator first, iterator last, const kvn::timespec & now)
        : state(first, last)
        , actions(state)
        , time(now)
        , condition(lexical, actions)
        , expressions(lexical, actions)
        , find(lexical)
        , statement(lexical, time, condition, expressions, find)
    {
    }
};

} // namespace

} // namespace grammar

namespace {

// The error codes of a select parse: out of memory, any other standard exception (a failed
// expected item, a date outside the calendar, nesting past the cap), an error code thrown as such.
template <typename Parse>
kvn::error_code guarded_select_parse(Parse && parse) noexcept
{
    // bad_alloc is caught before std::exception, from which it derives; a thrown kvn::error_code
    // is returned unchanged.
    try
    {
        return parse();
    }
    catch (const std::bad_alloc &)
    {
        return kvn::make_generic_error(12);
    }
    catch (const std::exception &)
    {
        return kvn::error_code(1, query_category());
    }
    catch (const kvn::error_code & failure)
    {
        return failure;
    }
}

// The same code the std::exception path yields, so a text that does not match and one that throws
// while parsing look alike to the caller.
kvn::error_code malformed() noexcept
{
    return kvn::error_code(1, query_category());
}

// Parses with the given start rule of a freshly built grammar set; true when it matched, with
// `first` after the text it took and the white space behind it.
template <typename Start, typename Attribute>
bool parse_with(const char *& first, const char * last, const kvn::timespec & now, Start start, Attribute & attribute,
                detail::parse_statistics * statistics = nullptr)
{
    // A fresh grammar per parse, because the actions carry this parse's state and the time rules
    // bake in now.
    grammar::select_grammar rules(first, last, now);
    // Passes on the caller's statistics pointer, null unless parse_condition supplies one.
    rules.state.keep_statistics(statistics);
    return grammar::qi::phrase_parse(first, last, start(rules), grammar::ascii::space, attribute);
}

} // namespace

kvn::error_code parse_select_query(std::string_view text, select_statement & statement, const kvn::timespec & now)
{
    return guarded_select_parse([&] {
        const char * first = text.data();
        const char * const last = first + text.size();
        // The start rule is picked by a lambda because the rules exist only inside parse_with.
        if (!parse_with(first, last, now, [](auto & rules) -> auto & { return rules.statement.statement; }, statement))
            return malformed();
        // Folding runs before annotation so dependencies describe the folded tree; both run on a
        // match even when text remains, so statement is changed though the result is then
        // malformed.
        statement.where = fold_constants(statement.where);
        annotate_dependencies(statement.where);
        // A statement followed by anything but white space, such as a second statement after ';',
        // is malformed.
        return first == last ? kvn::error_code() : malformed();
    });
}

kvn::error_code parse_select_query(std::string_view text, select_statement & statement)
{
    // Takes the precise clock's current time as the anchor for yesterday, today, tomorrow and now.
    return parse_select_query(text, statement, kvn::sys::precise_clock_now());
}

namespace detail {

// Same parse as parse_select_query without folding or dependency annotation, so where keeps the
// tree as written.
kvn::error_code parse_select_syntax(std::string_view text, select_statement & statement, const kvn::timespec & now)
{
    return guarded_select_parse([&] {
        const char * first = text.data();
        const char * const last = first + text.size();
        const bool matched =
            parse_with(first, last, now, [](auto & rules) -> auto & { return rules.statement.statement; }, statement);
        return matched && first == last ? kvn::error_code() : malformed();
    });
}

// Conditions use no time rules, so the zero timespec given as now has no effect.
kvn::error_code parse_condition(std::string_view text, conditional_expression & condition, parse_statistics * statistics)
{
    return guarded_select_parse([&] {
        const char * first = text.data();
        const char * const last = first + text.size();
        const bool matched = parse_with(
            first, last, kvn::timespec{}, [](auto & rules) -> auto & { return rules.condition.logic_or; }, condition,
            statistics);
        return matched && first == last ? kvn::error_code() : malformed();
    });
}

// Reads only the comma-separated expression list, with no select keyword.
kvn::error_code parse_select_expressions(std::string_view text, std::list<expression> & expressions)
{
    return guarded_select_parse([&] {
        const char * first = text.data();
        const char * const last = first + text.size();
        const bool matched = parse_with(
            first, last, kvn::timespec{}, [](auto & rules) -> auto & { return rules.expressions.expressions; },
            expressions);
        return matched && first == last ? kvn::error_code() : malformed();
    });
}

} // namespace detail

// Builds only the lexical and find rules, with no parse state, and maps failures to generic codes
// rather than the query category. request.terms is cleared on entry and again on every failure
// path, so it holds terms only when the whole text matched.
kvn::error_code parse_find_query(std::string_view text, find_request & request)
{
    request.terms.clear();
    kvn::error_code result;
    try
    {
        const char * first = text.data();
        const char * const last = text.data() + text.size();
        bool matched = false;
        {
            const grammar::lexical_rules lexical;
            const grammar::find_rules find(lexical);
            matched = grammar::qi::phrase_parse(first, last, find.request, grammar::ascii::space, request);
        }
        if (matched && first == last) return result;
        // Reached when the text did not match or had trailing text.
        result = kvn::make_generic_error(22);
    }
    catch (const std::bad_alloc &)
    {
        // Running out of memory says nothing about the text: it is reported as what it is.
        result = kvn::make_generic_error(12);
    }
    catch (const std::exception &)
    {
        // Expectation failures from the find grammar land here and are reported like a malformed
        // text.
        result = kvn::make_generic_error(22);
    }
    request.terms.clear();
    return result;
}

} // namespace kvn::query
