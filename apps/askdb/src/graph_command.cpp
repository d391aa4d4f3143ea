// askdb graph [--mermaid | --png FILE]: the question-answering graph, drawn.
#include <CLI/CLI.hpp>
#include <iostream>

#include "answer_graph/answer_graph.hpp"
#include "cli.hpp"

namespace askdb_cli {
namespace {

struct GraphOptions {
  bool mermaid = false;
  std::string png;
  std::string db;
};

}  // namespace

void add_graph_command(CLI::App& app, int& exit_code) {
  // The options live in a shared_ptr that the callback captures. CLI11 fills the bound fields
  // while parsing and runs the callback later, after this function has returned.
  auto options = std::make_shared<GraphOptions>();
  CLI::App* graph = app.add_subcommand("graph", "Draw the question-answering graph");
  auto* mermaid = graph->add_flag("--mermaid", options->mermaid, "Print the Mermaid diagram");
  // Because of excludes, giving both --png and --mermaid is a parse error, so the callback sees at
  // most one of them.
  graph->add_option("--png", options->png, "Render the diagram to a PNG file")->excludes(mermaid);
  graph->add_option("--db", options->db, "Database the graph is built for (default: the demo)");
  graph->callback([options, &exit_code] {
    // Drawing never calls a model: placeholder settings are enough to build the graph.
    const state_graph::Value unused{{"provider", "openai_compatible"},
                                    {"base_url", "http://127.0.0.1:9/v1"},
                                    {"model", "unused"}};
    auto db = open_database(options->db);
    answer_graph::AnswerGraph g(db, answer_graph::AzureOpenAIChat35(unused),
                                answer_graph::AzureOpenAIChat4(unused));
    // Mermaid text goes to standard output and --png writes a file; with neither flag the ascii
    // form is drawn.
    if (options->mermaid) {
      std::cout << g.draw_mermaid();
    } else if (!options->png.empty()) {
      try {
        g.visualize_graph("png", options->png);
      } catch (const std::exception& e) {
        // A rendering failure becomes a service-failure CommandError, which main turns into that
        // exit status.
        throw CommandError(kServiceFailure, e.what());
      }
      std::cerr << "askdb: wrote " << options->png << "\n";
    } else {
      g.visualize_graph("ascii");
    }
    exit_code = kAnswered;
  });
}

}  // namespace askdb_cli
