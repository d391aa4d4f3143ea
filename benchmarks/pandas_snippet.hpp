#pragma once

// Typical analysis code, the same in every benchmark that times a run of it: a small frame built
// from rows, grouped, aggregated and printed.
inline constexpr const char* kPandasSnippet = R"(
import pandas as pd
rows = [{"region": ["north", "south", "east", "west"][i % 4], "amount": i * 1.5, "units": i}
        for i in range(20)]
df = pd.DataFrame(rows)
summary = df.groupby("region").agg(total=("amount", "sum"), units=("units", "mean"))
print(summary)
)";
