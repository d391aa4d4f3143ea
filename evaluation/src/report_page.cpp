/*
 * Renders an evaluation run as one self-contained HTML page. report_page gathers the chart inputs
 * from the summary and the question records into one JSON value. It runs the embedded Python chart
 * script on that value, and the script reads it from data_json and prints base64 PNGs keyed by
 * chart name. The page then writes a figures table from the summary, embeds each PNG as a data URI
 * and lists every question in index order. All free text on the page passes through escape.
 */
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "embedded_python/embedded_python.hpp"
#include "evaluation/evaluation.hpp"

namespace evaluation {
namespace {

// Host code of askdb itself (not model-written), so it runs in-process: one figure per chart,
// each written as PNG and handed back base64-encoded in one JSON object on standard output.
constexpr const char* kChartCode = R"PY(
import base64, io, json
import matplotlib
matplotlib.use("agg")
import matplotlib.pyplot as plt

data = json.loads(data_json)
GOOD, BAD, PLAIN = "#2e7d32", "#c62828", "#1565c0"
charts = {}

def png(fig):
    buf = io.BytesIO()
    fig.tight_layout()
    fig.savefig(buf, format="png", dpi=96)
    plt.close(fig)
    return base64.b64encode(buf.getvalue()).decode("ascii")

paths = list(data["by_path"].keys())
right = [data["by_path"][p]["correct"] for p in paths]
wrong = [data["by_path"][p]["questions"] - data["by_path"][p]["correct"] for p in paths]
fig, ax = plt.subplots(figsize=(6.4, 3.4))
ax.bar(paths, right, color=GOOD, label="correct")
ax.bar(paths, wrong, bottom=right, color=BAD, label="not correct")
ax.set_title("Questions by path taken")
ax.set_ylabel("questions")
ax.legend()
ax.tick_params(axis="x", labelrotation=15)
charts["path"] = png(fig)

classes = list(data["by_failure_class"].keys())
counts = [data["by_failure_class"][c] for c in classes]
fig, ax = plt.subplots(figsize=(6.4, 3.4))
ax.bar(classes, counts, color=[GOOD if c == "none" else BAD for c in classes])
ax.set_title("Questions by failure class (none: correct)")
ax.set_ylabel("questions")
ax.tick_params(axis="x", labelrotation=20)
charts["failure"] = png(fig)

fig, ax = plt.subplots(figsize=(6.4, 3.4))
ax.hist(data["latencies"], bins=min(20, max(1, len(data["latencies"]))), color=PLAIN)
for name, value, style in (("p50", data["p50"], "--"), ("p95", data["p95"], ":")):
    ax.axvline(value, color="black", linestyle=style, label="%s %.2f s" % (name, value))
ax.set_title("Latency per question")
ax.set_xlabel("seconds")
ax.set_ylabel("questions")
ax.legend()
charts["latency"] = png(fig)

calls = data["calls"]
fig, ax = plt.subplots(figsize=(6.4, 3.4))
values = sorted(set(calls))
ax.bar([str(v) for v in values], [calls.count(v) for v in values], color=PLAIN)
ax.set_title("Model calls per question")
ax.set_xlabel("model calls")
ax.set_ylabel("questions")
charts["calls"] = png(fig)

print(json.dumps(charts))
)PY";

// Replaces the five characters HTML treats specially, so question text, SQL and details can sit in
// element bodies and in the double-quoted alt attribute; for example a<b & "c" becomes a&lt;b
// &amp; &quot;c&quot;.
std::string escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Formats one number with a printf format; snprintf cuts anything longer than 63 characters and
// still ends the string.
std::string number(double x, const char* format) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, x);
  return buffer;
}

// The summary stores null for a cost that could not be priced, so any non-number shows the
// fallback text; 0.012347 shows as 0.0123.
std::string cost_text(const Value& cost) {
  return cost.is_number() ? number(cost.get<double>(), "%.4f") : "unknown (no price)";
}

// td.num right-aligns figure cells, and .ok and .bad colour the correctness marks with the same
// green and red the charts use.
constexpr const char* kStyle = R"CSS(
body { font-family: system-ui, sans-serif; margin: 24px; color: #222; max-width: 1200px; }
h1 { font-size: 1.4em; } h2 { font-size: 1.1em; margin-top: 28px; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 4px 8px; text-align: left; vertical-align: top; }
th { background: #f3f3f3; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
.figures td:first-child { font-weight: 600; }
.charts { display: flex; flex-wrap: wrap; gap: 16px; }
.charts figure { margin: 0; }
.ok { color: #2e7d32; font-weight: 600; } .bad { color: #c62828; font-weight: 600; }
code { font-size: 0.85em; white-space: pre-wrap; }
)CSS";

}  // namespace

// Expects a summary of the shape summarize builds. Throws std::runtime_error when the chart script
// fails.
std::string report_page(const Value& summary, const std::vector<QuestionRecord>& records,
                        const PriceList& prices, const std::string& title) {
  // Holds only what the chart script reads: the two count maps and the two percentile lines come
  // from the summary, while latencies and call counts are gathered per question below.
  Value data{{"by_path", summary["by_path"]},
             {"by_failure_class", summary["by_failure_class"]},
             {"latencies", Value::array()},
             {"calls", Value::array()},
             {"p50", summary["latency_seconds"]["p50"]},
             {"p95", summary["latency_seconds"]["p95"]}};
  for (const auto& r : records) {
    // One entry per record; the histogram uses one bin per latency up to 20, so 5 questions give 5
    // bins and none gives 1.
    data["latencies"].push_back(r.latency_seconds);
    data["calls"].push_back(r.model_calls());
  }
  embedded_python::Namespace ns;
  // Dumps compactly, and invalid UTF-8 in any string is replaced rather than making dump throw.
  ns.set("data_json", data.dump(-1, ' ', false, Value::error_handler_t::replace));
  Value charts;
  try {
    // The script's only standard output is its final json.dumps, so the returned text parses as
    // one object mapping path, failure, latency and calls to PNG data.
    charts = Value::parse(embedded_python::execute(ns, kChartCode));
  } catch (const embedded_python::PythonError& e) {
    // Rewrapped so callers see a plain runtime_error naming the step that failed.
    throw std::runtime_error(std::string("drawing the report's charts failed: ") + e.what());
  }

  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>"
      << escape(title) << "</title>\n<style>" << kStyle << "</style></head>\n<body>\n<h1>"
      << escape(title) << "</h1>\n";
  // execution_accuracy is a fraction, so 0.875 prints as 87.5 %.
  const double accuracy = summary["execution_accuracy"].get<double>() * 100;
  out << "<table class=\"figures\" id=\"figures\">\n"
      << "<tr><td>Questions</td><td class=\"num\" id=\"questions\">"
      << summary["questions"].get<long long>() << "</td></tr>\n"
      << "<tr><td>Correct</td><td class=\"num\" id=\"correct\">"
      << summary["correct"].get<long long>() << "</td></tr>\n"
      << "<tr><td>Execution accuracy</td><td class=\"num\" id=\"accuracy\">"
      << number(accuracy, "%.1f") << " %</td></tr>\n"
      << "<tr><td>Model calls</td><td class=\"num\">" << summary["model_calls"].get<long long>()
      << "</td></tr>\n"
      << "<tr><td>Tokens</td><td class=\"num\">" << summary["tokens"].get<long long>()
      << "</td></tr>\n"
      << "<tr><td>Cost</td><td class=\"num\">" << cost_text(summary["cost"]) << "</td></tr>\n"
      << "<tr><td>Latency p50 / p95</td><td class=\"num\">"
      << number(summary["latency_seconds"]["p50"].get<double>(), "%.2f") << " s / "
      << number(summary["latency_seconds"]["p95"].get<double>(), "%.2f") << " s</td></tr>\n"
      << "</table>\n";

  out << "<h2>Charts</h2>\n<div class=\"charts\">\n";
  // Fixed order and alt text for the four charts; the keys must match those the script writes.
  for (const auto& [key, alt] : std::vector<std::pair<std::string, std::string>>{
           {"path", "Questions by path taken, correct and not"},
           {"failure", "Questions by failure class"},
           {"latency", "Latency per question"},
           {"calls", "Model calls per question"}}) {
    // A chart key that is absent yields an empty data URI rather than an exception, so the page
    // still renders.
    out << "<figure><img id=\"chart-" << key << "\" alt=\"" << escape(alt)
        << "\" src=\"data:image/png;base64," << charts.value(key, "") << "\"></figure>\n";
  }
  out << "</div>\n";

  // Sorted on a copy because records is const; the table follows question index whatever order the
  // records arrived in.
  std::vector<QuestionRecord> sorted = records;
  std::sort(sorted.begin(), sorted.end(),
            [](const QuestionRecord& a, const QuestionRecord& b) { return a.index < b.index; });
  out << "<h2>Questions</h2>\n<table id=\"question-table\">\n<tr><th>#</th><th>Question</th>"
         "<th>Correct</th><th>Path</th><th>Failure class</th><th>Calls</th><th>Tokens</th>"
         "<th>Cost</th><th>Seconds</th><th>Predicted SQL</th><th>Detail</th></tr>\n";
  for (const auto& r : sorted) {
    // Priced from this question's own usage; an empty cost cell means cost_of found no price.
    const auto cost = cost_of(r.usage, prices);
    // Numbers shown start at 1 while index is zero-based.
    out << "<tr><td class=\"num\">" << r.index + 1 << "</td><td>" << escape(r.question)
        << "</td><td class=\"" << (r.correct ? "ok\">✓" : "bad\">✗") << "</td><td>"
        << path_name(r.path) << "</td><td>" << failure_class_name(r.failure)
        << "</td><td class=\"num\">" << r.model_calls() << "</td><td class=\"num\">" << r.tokens()
        << "</td><td class=\"num\">" << (cost ? number(*cost, "%.6f") : "")
        << "</td><td class=\"num\">" << number(r.latency_seconds, "%.2f") << "</td><td><code>"
        << escape(r.predicted_sql) << "</code></td><td>" << escape(r.detail) << "</td></tr>\n";
  }
  out << "</table>\n</body></html>\n";
  return out.str();
}

}  // namespace evaluation
