// Docstrings of the module and its functions; the binding layer puts the rendered
// signature in front of each.
#pragma once

namespace kova::py::doc {

inline constexpr const char* module = "_libkova \u2014 nanobind bindings for libkova (KOVA rotations, node positions, CCD)";

inline constexpr const char* kova_correlation =
    "Pearson correlation + CI between unit points and centroids.\n"
    "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper].";

inline constexpr const char* undirected_connection_key =
    "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
    "with diagonal A & A, A & B, B & B, ...";

inline constexpr const char* directed_connection_key =
    "(from, to) of the ordered columns: column j*n+i is ground i -> response j.";

inline constexpr const char* accumulate_stanza =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows \u00d7 choose_two(n_codes)).\n"
    "ordered=True: directed \u2014 focal row as response, prior window rows as ground,\n"
    "returns (n_rows \u00d7 n_codes\u00b2). window_forward is ignored when ordered=True.";

}  // namespace kova::py::doc
