#pragma once
// The sample source a wideband run's options select. The run fills the capture fields of
// its Performance lines only for a live source.
#include <memory>

#include "engine/radio/sample_source.hpp"

// The recording of --iq-file at --iq-rate, stamped from --start-utc, for --duration seconds
// of recording (0: to its end).
Recording recording_of(const Options& options);

// The source the options select: the recording of --iq-file, else `radio` through `queue`.
std::unique_ptr<SampleSource> sample_source(const Options& options, Radio* radio, SampleQueue& queue);
