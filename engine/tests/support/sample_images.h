// Whole database images of the shapes the tests build: new and compacted
// files, rows of every type, indexes, schema versions, transactions, a torn
// tail, files of the older format minors, a checkpoint. The fuzz targets
// take their seed corpora from them.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"

namespace quelm::testing {

struct SampleImage {
  std::string name;  // a short file-name-safe label
  Bytes image;
};

// Every image opens (an unfinished tail is cut); the list is the same on
// every call, though the images written through the engine may order their
// rows differently from process to process.
std::vector<SampleImage> sample_images();

}  // namespace quelm::testing
