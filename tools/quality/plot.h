// PNG plots of the quality comparison (Cairo).
#pragma once

#include <string>
#include <vector>

namespace zentiq::quality {

struct Series {
  std::string name;
  std::vector<double> x, y;  // points in order; joined by a line
};

// One panel: every series in its own colour, points joined, named in a legend.
void scatterPlot(const std::vector<Series>& series, const std::string& title, const std::string& xLabel,
                 const std::string& yLabel, const std::string& path);

// One panel per series, stacked, on shared axes (x: seconds, y: dB).
void tracePlot(const std::vector<Series>& series, const std::string& title, const std::string& yLabel,
               const std::string& path);

}  // namespace zentiq::quality
