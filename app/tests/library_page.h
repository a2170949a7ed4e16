#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nginx.h"
#include "temp_dir.h"

namespace veltrox::testing {

// Undoes the percent-escapes of a logged request line.
inline std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A real page made of the web libraries Debian ships (jQuery, Bootstrap 4,
// three.js, pdf.js, Font Awesome's web font), with a picture and a source map
// of megabytes, served over https by nginx on loopback with gzip as a web
// server serves it. three.js is asked of the page's own origin, which does
// not have it: a rule of the tool sends that request to a second server (a
// "CDN"), so the page only works through the tool. Once loaded, the page puts
// what the libraries say of themselves, every element that failed, and the
// size of every resource the browser decoded in #result, and sends the same
// text to /report on its origin for a browser whose DOM cannot be read.
class LibraryPage {
 public:
  LibraryPage()
      : page_(NginxSite{.root = site_.path(), .aliases = {{"/js/", kLibraries}}, .tls = true, .extra = kGzip}),
        cdn_(NginxSite{.root = kLibraries, .tls = true, .extra = kGzip}) {
    std::ofstream(site_ / "index.html", std::ios::binary) << kHtml;
    std::ofstream(site_ / "picture.bmp", std::ios::binary) << Picture();
  }

  bool Ok() const { return page_.Ok() && cdn_.Ok(); }
  std::string Errors() const { return page_.Errors() + cdn_.Errors(); }
  std::string Url() const { return page_.Url("/index.html"); }
  // The tool's rule: what the page asks for, and where the rule sends it.
  std::string Specified() const { return page_.Url("/vendor/three.min.js"); }
  std::string Target() const { return cdn_.Url("/three/three.min.js"); }

  // The report in a DOM that Chromium printed.
  static std::string FromDom(const std::string& dom) {
    const std::string open = "<pre id=\"result\">";
    const std::size_t begin = dom.find(open);
    const std::size_t end = dom.find("</pre>", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::string text = dom.substr(begin + open.size(), end - begin - open.size());
    for (const auto& [entity, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, std::strlen(entity), character);
    }
    return text;
  }

  // The report the page sent to its origin, once it came (a long deadline: a
  // browser may be slow to start), or "".
  std::string Reported() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    do {
      std::istringstream log(page_.AccessLog());
      for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find("\"GET /report?");
        if (at != std::string::npos) {
          const std::size_t begin = at + 13;
          return Unescape(line.substr(begin, line.find(' ', begin) - begin));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
  }

  // The page loaded whole: every library ran and told its version, as its
  // file says, nothing failed, and every resource decoded to the size of the
  // file served.
  void ExpectWhole(const std::string& report) const {
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << "no report: " << report;
    std::map<std::string, std::string> facts;
    std::istringstream words(lines[0]);
    for (std::string word; words >> word;) {
      const std::size_t equals = word.find('=');
      facts[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    EXPECT_EQ(lines[1], "failed=none") << report;
    for (const auto& [library, file] : {std::pair{"jquery", "jquery/jquery.min.js"},
                                        {"bootstrap", "bootstrap4/js/bootstrap.bundle.min.js"},
                                        {"three", "three/three.min.js"},
                                        {"pdfjs", "pdf/build/pdf.js"}}) {
      EXPECT_FALSE(facts[library].empty()) << library << ": " << report;
      EXPECT_NE(Bytes(std::string(kLibraries) + "/" + file).find(facts[library]), std::string::npos)
          << library << " reported a version its file does not hold: " << report;
    }
    EXPECT_EQ(facts["pdf"], "1x300") << "pages and width of the document pdf.js read: " << report;
    EXPECT_EQ(facts["font"], "loaded") << report;
    EXPECT_EQ(facts["picture"], "120x90") << report;
    EXPECT_GT(std::atoi(facts["map"].c_str()), 0) << "sources in the parsed source map: " << report;

    std::map<std::string, std::uintmax_t> decoded;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::size_t space = lines[i].rfind(' ');
      decoded[lines[i].substr(0, space)] = std::stoull(lines[i].substr(space + 1));
    }
    for (const auto& [path, file] : Resources()) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(decoded.contains(path)) << report;
      EXPECT_EQ(decoded[path], std::filesystem::file_size(file));
    }
  }

 private:
  static constexpr const char* kLibraries = "/usr/share/javascript";
  static constexpr const char* kGzip = "    gzip on;\n    gzip_types text/css application/javascript;";

  // Each resource of the page by its path, and the file it is.
  std::vector<std::pair<std::string, std::string>> Resources() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* library : {"bootstrap4/css/bootstrap.min.css", "font-awesome/css/font-awesome.min.css",
                                "jquery/jquery.min.js", "bootstrap4/js/bootstrap.bundle.min.js", "pdf/build/pdf.js",
                                "pdf/build/pdf.worker.js", "font-awesome/fonts/fontawesome-webfont.woff2",
                                "pdf/build/pdf.worker.js.map"}) {
      out.emplace_back(std::string("/js/") + library, std::string(kLibraries) + "/" + library);
    }
    out.emplace_back("/vendor/three.min.js", std::string(kLibraries) + "/three/three.min.js");
    out.emplace_back("/picture.bmp", site_ / "picture.bmp");
    return out;
  }

  static std::string Bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }


  // A 120 x 90 picture of 24-bit colour, uncompressed, so well over 16 KiB.
  static std::string Picture() {
    constexpr std::uint32_t width = 120, height = 90, row = width * 3, pixels = row * height;
    std::string out;
    auto put = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    };
    out += "BM";
    put(54 + pixels, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(width, 4);
    put(height, 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(pixels, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) put((x * 2) | (y * 2) << 8 | ((x + y) & 255) << 16, 3);
    }
    return out;
  }

  static constexpr const char* kHtml = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>loading</title>
<script>
  // Every element that fails to load says so here.
  const failures = [];
  const failed = element => failures.push(new URL(element.src || element.href).pathname);
</script>
<link rel="stylesheet" href="/js/bootstrap4/css/bootstrap.min.css" onerror="failed(this)">
<link rel="stylesheet" href="/js/font-awesome/css/font-awesome.min.css" onerror="failed(this)">
<script src="/js/jquery/jquery.min.js" onerror="failed(this)"></script>
<script src="/js/bootstrap4/js/bootstrap.bundle.min.js" onerror="failed(this)"></script>
<script src="/vendor/three.min.js" onerror="failed(this)"></script>
<script src="/js/pdf/build/pdf.js" onerror="failed(this)"></script>
<script src="/js/pdf/build/pdf.worker.js" onerror="failed(this)"></script>
</head>
<body>
<div class="container">
  <h1 class="display-4"><i class="fa fa-rocket"></i> Veltrox</h1>
  <img id="picture" src="/picture.bmp" onerror="failed(this)">
  <pre id="result">waiting</pre>
</div>
<script>
  // A one-page PDF document, its cross-reference table counted out.
  function onePagePdf() {
    const objects = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
                     '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>'];
    let pdf = '%PDF-1.4\n';
    const offsets = objects.map((object, i) => {
      const at = pdf.length;
      pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
      return at;
    });
    const xref = pdf.length;
    pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` +
           offsets.map(at => String(at).padStart(10, '0') + ' 00000 n \n').join('') +
           `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return new TextEncoder().encode(pdf);
  }

  async function facts() {
    const out = ['jquery=' + jQuery.fn.jquery, 'bootstrap=' + $.fn.tooltip.Constructor.VERSION,
                 'three=' + THREE.REVISION, 'pdfjs=' + pdfjsLib.version];
    // pdf.js reads a document with the worker code loaded above, on this page.
    const pdf = await pdfjsLib.getDocument({data: onePagePdf()}).promise;
    const page = await pdf.getPage(1);
    out.push('pdf=' + pdf.numPages + 'x' + page.getViewport({scale: 1}).width);
    const faces = await document.fonts.load('16px FontAwesome');
    out.push('font=' + faces.map(face => face.status).join(','));
    out.push('picture=' + picture.naturalWidth + 'x' + picture.naturalHeight);
    const map = await fetch('/js/pdf/build/pdf.worker.js.map').then(r => r.json());
    out.push('map=' + map.sources.length);
    return out;
  }

  window.addEventListener('load', async () => {
    let lines;
    try {
      lines = [(await facts()).join(' ')];
    } catch (error) {
      lines = ['error ' + error];
    }
    lines.push('failed=' + (failures.join(',') || 'none'));
    for (const entry of performance.getEntriesByType('resource')) {
      lines.push(new URL(entry.name).pathname + ' ' + entry.decodedBodySize);
    }
    const text = lines.join('\n');
    document.getElementById('result').textContent = text;
    document.title = 'reported';
    fetch('/report?' + encodeURIComponent(text)).catch(() => {});
  });
</script>
</body>
</html>
)html";

  TempDir site_{"library-page"};
  Nginx page_;
  Nginx cdn_;
};

}  // namespace veltrox::testing
