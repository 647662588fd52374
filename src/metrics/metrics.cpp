/*
 * Gathers metric families from registered collectors and renders them as an exposition text,
 * gzipped when the client accepts it. A scrape runs from renderMetrics() through
 * Registry::gather(), which asks each live collector for its families and sorts them, then
 * encodeText() and possibly gzipCompress(). Counters and gauges are atomics that can change during
 * a scrape, so the output is not one consistent snapshot. Locks guard only the set of children in
 * a counter vector and the registry's list of collectors.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/files.h"
#include "common/strings.h"

namespace proxy::metrics {

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

// Looks the child up under a shared lock first, so callers using known label values do not block
// each other; the exclusive lock is taken only when the child was not found.
Counter& CounterVec::withLabelValues(const std::vector<std::string>& values) {
  if (values.size() != labelNames_.size())
    throw std::invalid_argument(
        formatString("%s: %zu label values for %zu labels", name_.c_str(), values.size(), labelNames_.size()));
  {
    std::shared_lock<std::shared_mutex> read(mutex_);
    auto it = children_.find(values);
    if (it != children_.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> write(mutex_);
  // Another thread may have inserted the same values between the two locks, so the slot is tested
  // again before creating a counter. The counter lives behind a unique_ptr and is never erased,
  // which keeps returned references valid as the map grows.
  auto& slot = children_[values];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

void CounterVec::collect(std::vector<MetricFamily>& out) const {
  MetricFamily family{name_, help_, MetricKind::Counter, {}};
  {
    std::shared_lock<std::shared_mutex> read(mutex_);
    // The lock keeps the map from changing during the walk; increments through references already
    // handed out do not take it and carry on.
    for (const auto& [values, counter] : children_) {
      Sample sample;
      for (size_t i = 0; i < labelNames_.size(); ++i) sample.labels.push_back({labelNames_[i], values[i]});
      sample.value = static_cast<double>(counter->value());
      family.samples.push_back(std::move(sample));
    }
  }
  out.push_back(std::move(family));
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Gauge::collect(std::vector<MetricFamily>& out) const {
  out.push_back({name_, help_, MetricKind::Gauge, {Sample{{}, static_cast<double>(value())}}});
}

namespace {

// The unlimited value rounds to 2^64 as a double, so formatValue() prints it as
// 1.8446744073709552e+19.
double rlimitValue(rlim_t v) {
  // "unlimited" shows as the largest 64-bit value, as the usual exporters do.
  return v == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(v);
}

MetricFamily gauge(const char* name, const char* help, double value) {
  return {name, help, MetricKind::Gauge, {Sample{{}, value}}};
}

}  // namespace

// Each source is read independently: one that cannot be read leaves out its own metrics and the
// others still appear. The start time is the exception, as it needs both stat files.
void ProcessCollector::collect(std::vector<MetricFamily>& out) const {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));

  FileContent selfStat = readWholeFile("/proc/self/stat");
  std::string stat = std::move(selfStat.text);
  if (selfStat.ok()) {
    // Fields after the command name, which may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      for (std::string f; rest >> f;) fields.push_back(f);
    }
    // fields[0] is the state (field 3 of the file).
    if (fields.size() > 21) {
      // Index i holds field i + 3, so 11 and 12 are the user and system times in clock ticks, 19
      // the start time in ticks since boot, 20 the virtual size in bytes and 21 the resident size
      // in pages. At 100 ticks per second, times of 250 and 50 give 3 CPU seconds.
      double utime = std::strtod(fields[11].c_str(), nullptr);
      double stime = std::strtod(fields[12].c_str(), nullptr);
      double start = std::strtod(fields[19].c_str(), nullptr);
      double vsize = std::strtod(fields[20].c_str(), nullptr);
      double rss = std::strtod(fields[21].c_str(), nullptr);
      out.push_back({"process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.",
                     MetricKind::Counter,
                     {Sample{{}, (utime + stime) / ticks}}});
      out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", vsize));
      out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.", rss * pageSize));
      FileContent systemStat = readWholeFile("/proc/stat");
      const std::string& procStat = systemStat.text;
      if (systemStat.ok()) {
        // The leading line feed ties the match to the start of a line; the 7 added below skips the
        // matched text to reach the number.
        size_t pos = procStat.find("\nbtime ");
        if (pos != std::string::npos) {
          double boot = std::strtod(procStat.c_str() + pos + 7, nullptr);
          out.push_back(gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                              boot + start / ticks));
        }
      }
    }
  }

  if (DIR* dir = opendir("/proc/self/fd")) {
    // The count includes the descriptor that opendir() itself holds during the scan.
    double open = 0;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++open;
    closedir(dir);
    out.push_back(gauge("process_open_fds", "Number of open file descriptors.", open));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.", rlimitValue(limit.rlim_cur)));
  if (getrlimit(RLIMIT_AS, &limit) == 0)
    out.push_back(gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                        rlimitValue(limit.rlim_cur)));
}

void Registry::add(std::shared_ptr<const Collector> collector) {
  std::lock_guard<std::mutex> guard(mutex_);
  collectors_.emplace_back(std::move(collector));
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<std::shared_ptr<const Collector>> live;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // One pass both drops expired entries and takes a strong reference to the rest. Collecting
    // happens after the mutex is released, so a slow collector does not block add(), and one added
    // meanwhile waits for the next scrape.
    std::erase_if(collectors_, [&live](const std::weak_ptr<const Collector>& weak) {
      auto strong = weak.lock();
      if (!strong) return true;
      live.push_back(std::move(strong));
      return false;
    });
  }
  std::vector<MetricFamily> all;
  for (const auto& c : live) c->collect(all);
  all.erase(std::remove_if(all.begin(), all.end(), [](const MetricFamily& f) { return f.samples.empty(); }), all.end());
  for (auto& family : all) {
    // Labels must be in name order before samples are sorted, because the comparison below pairs
    // label values by position.
    for (auto& sample : family.samples)
      std::sort(sample.labels.begin(), sample.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    // Sorting by value would compare bounds as text and put "+Inf" ahead of the numbers.
    if (family.type == MetricKind::Histogram) continue;
    std::stable_sort(family.samples.begin(), family.samples.end(), [](const Sample& a, const Sample& b) {
      for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i)
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      return a.labels.size() < b.labels.size();
    });
  }
  // Stable, so families sharing a name stay in the order their collectors were registered.
  std::stable_sort(all.begin(), all.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return all;
}

std::string escapeExpositionText(std::string_view text, ExpositionField field) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"' && field == ExpositionField::LabelValue)
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Also catches negative zero, which would otherwise come out as "-0".
  if (value == 0) return "0";
  // Shortest round-trip digits, then the layout of a %g with the exponent
  // form chosen from 1e+06 up and below 1e-04.
  char buf[64];
  // Splits the number into bare digits and an exponent: 1234.5 is written as "1.2345e+03", giving
  // digits "12345" and exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = negative ? "-" : "";
  const int nd = static_cast<int>(digits.size());
  // 1500000 has exponent 6 and becomes "1.5e+06"; 0.00001 becomes "1e-05". The exponent is padded
  // to at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int mag = std::abs(exp);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // The three layouts by example: 0.00025 has dp -3 and digits "25", so three zeros follow "0.";
  // 20 has digit "2" and dp 2, so one zero is appended; 1234.5 has dp 4 of 5 digits, so the point
  // goes inside.
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

namespace {
const char* typeWord(MetricKind kind) {
  switch (kind) {
    case MetricKind::Counter:
      return "counter";
    case MetricKind::Gauge:
      return "gauge";
    case MetricKind::Histogram:
      return "histogram";
  }
  return "untyped";
}
}  // namespace

std::string encodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& family : families) {
    out += "# HELP " + family.name + " " + escapeExpositionText(family.help, ExpositionField::Help) + "\n";
    out += "# TYPE " + family.name + " " + typeWord(family.type) + "\n";
    for (const auto& sample : family.samples) {
      // A sample with suffix "_bucket", label le of 1 and value 3 in family x is written as
      // x_bucket{le="1"} 3.
      out += family.name + sample.suffix;
      if (!sample.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < sample.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += sample.labels[i].name + "=\"" +
                 escapeExpositionText(sample.labels[i].value, ExpositionField::LabelValue) + "\"";
        }
        out += '}';
      }
      out += " " + formatValue(sample.value) + "\n";
    }
  }
  return out;
}

// An explicit gzip entry outranks the wildcard wherever it stands: "gzip;q=0, *" is refused
// although the star allows it. An empty value names no coding and is refused too.
bool gzipAccepted(std::string_view acceptEncoding) {
  bool star = false;
  bool gzipListed = false;
  bool gzipOk = false;
  size_t start = 0;
  while (start <= acceptEncoding.size()) {
    size_t comma = acceptEncoding.find(',', start);
    if (comma == std::string_view::npos) comma = acceptEncoding.size();
    std::string_view part = acceptEncoding.substr(start, comma - start);
    start = comma + 1;
    size_t semi = part.find(';');
    std::string coding = toLower(trimSpace(part.substr(0, semi)));
    // A coding without a q parameter counts as fully acceptable; a q that does not parse as a
    // number reads as 0 and refuses it.
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string params = toLower(part.substr(semi + 1));
      size_t qpos = params.find("q=");
      if (qpos != std::string::npos) q = std::strtod(params.c_str() + qpos + 2, nullptr);
    }
    if (coding == "gzip") {
      gzipListed = true;
      gzipOk = q > 0;
    } else if (coding == "*") {
      star = q > 0;
    }
  }
  return gzipListed ? gzipOk : star;
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the 15-bit window size makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot initialise the compressor");
  // Sized to the worst case for this input, so the single deflate() call below can finish without
  // a loop to grow the buffer.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Releases the compressor's state before the result is checked, so the throw below does not leak
  // it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
  return out;
}

// An exception while gathering, encoding or compressing becomes a 500 response with its message as
// the body, so the gauge is lowered and the scrape counted on that path as well.
MetricsResponse renderMetrics(Registry& registry, CounterVec& scrapes, Gauge& inFlight,
                              std::string_view acceptEncoding) {
  inFlight.inc();
  MetricsResponse response;
  response.contentType = "text/plain; version=0.0.4; charset=utf-8";
  try {
    response.body = encodeText(registry.gather());
    if (gzipAccepted(acceptEncoding)) {
      response.body = gzipCompress(response.body);
      response.contentEncoding = "gzip";
    }
  } catch (const std::exception& e) {
    response.status = 500;
    response.contentType = "text/plain; charset=utf-8";
    response.contentEncoding.clear();
    response.body = std::string("An error has occurred while serving metrics:\n\n") + e.what() + "\n";
  }
  inFlight.dec();
  // Counted after the body is built, so a scrape's own output does not include it: the first
  // successful one still shows 0 for code 200, while the in-flight gauge already shows it.
  scrapes.withLabelValues({std::to_string(response.status)}).inc();
  return response;
}

ScrapeRegistry::ScrapeRegistry()
    : scrapes_(std::make_shared<CounterVec>("promhttp_metric_handler_requests_total",
                                            "Total number of scrapes by HTTP status code.",
                                            std::vector<std::string>{"code"})),
      inFlight_(std::make_shared<Gauge>("promhttp_metric_handler_requests_in_flight",
                                        "Current number of scrapes being served.")),
      process_(std::make_shared<ProcessCollector>()) {
  // Creates the children at zero so these codes are exposed from the first scrape, before any such
  // response has occurred.
  for (const char* code : {"200", "500", "503"}) scrapes_->withLabelValues({code});
  // The registry keeps only weak references; the shared pointers held as members are what keep
  // these three collectors in the scrapes.
  registry_.add(process_);
  registry_.add(scrapes_);
  registry_.add(inFlight_);
}

MetricsResponse ScrapeRegistry::render(std::string_view acceptEncoding) {
  return renderMetrics(registry_, *scrapes_, *inFlight_, acceptEncoding);
}

}  // namespace proxy::metrics
