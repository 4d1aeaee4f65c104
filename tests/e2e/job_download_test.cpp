// `job download` against a recording fake that plays both the control plane
// and the storage service: which keys are fetched and where they land, how
// requests are signed, paging, the failures before the listing, failed and
// interrupted transfers, and that secrets never show.

#include <signal.h>

#include <thread>

#include "tests/e2e/job_download_support.h"

namespace nimbrel::testing::jobtest {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// Every key is listed with its size from `sizes`, 1 byte when absent.
std::string listing(const std::vector<std::string>& keys, const std::string& next = "",
                    const std::map<std::string, std::size_t>& sizes = {}) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                      : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
  for (const auto& k : keys) {
    auto size = sizes.find(k);
    xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size></Contents>", k,
                       size == sizes.end() ? 1 : size->second);
  }
  return xml + "</ListBucketResult>";
}

const char* const kLocation =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-central-1</LocationConstraint>";

class JobDownload : public DownloadTest {
 protected:
  // A bucket "outs" on the fake: `pages` of keys answered in turn, each object
  // answering its own key as content unless `bodies` says otherwise.
  void Bucket(std::vector<std::vector<std::string>> pages, std::map<std::string, Reply> bodies = {}) {
    JobOnS3("12", "outs", ncp.URL() + "/s3");
    // Each object is listed with the size of the body it answers.
    std::map<std::string, std::size_t> sizes;
    for (const auto& page : pages) {
      for (const auto& key : page) {
        auto it = bodies.find(key);
        std::size_t size = ("content of " + key).size();
        if (it != bodies.end()) {
          size = it->second.body.size();
          for (const auto& line : it->second.lines) size += line.size() + 1;
        }
        sizes[key] = size;
      }
    }
    ncp.Handle("GET", "/s3/outs/", [pages, sizes](const RecordedRequest& r) {
      if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
      std::size_t page = 0;
      RE2::PartialMatch(r.query, "continuation-token=tok%2F(\\d+)", &page);
      std::string next = page + 1 < pages.size() ? fmt::format("tok/{}", page + 1) : "";
      // The fake, like a careless server, ignores the prefix.
      return Reply::Raw(200, listing(pages[page], next, sizes), "application/xml");
    });
    for (const auto& page : pages) {
      for (const auto& key : page) {
        auto it = bodies.find(key);
        ncp.Always("GET", "/s3/outs/" + key,
                   it != bodies.end() ? it->second : Reply::Raw(200, "content of " + key, "binary/octet-stream"));
      }
    }
  }
};

TEST_F(JobDownload, OnlyTheJobsOwnFilesLandInTheDestination) {
  Bucket({{"12/out.txt", "12/logs/", "120/other.txt", "7/out.txt"}, {"12/a/b/c.txt", "12x/no.txt"}});
  RunResult r = sb.Run("job", "download", "12", "--parallel", "1");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/out.txt", "content of 12/out.txt"},
                                                               {"12/a/b/c.txt", "content of 12/a/b/c.txt"}}));
  std::string out = Normalize(r.out);
  EXPECT_THAT(out, HasSubstr("INFO: Creating destination directory: nimbrel_output\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Downloading from AWS S3 bucket: outs\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Found bucket outs in region eu-central-1\n"));
  EXPECT_THAT(out, HasSubstr("INFO: Downloading files from S3 bucket outs to nimbrel_output\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 page contains 4 objects\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 page contains 2 objects\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Downloaded: 12/a/b/c.txt\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 bucket scan complete. Downloaded (2) total objects: [12/out.txt 12/a/b/c.txt]\n"));
  EXPECT_EQ(r.err, "");
  // Secrets never show, not even in debug lines.
  EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kSessionToken))));
}

// Each request is signed for the bucket's region and carries the session
// token and the payload hash S3 requires; the listing asks for the job's
// folder and continues with the token escaped.
TEST_F(JobDownload, RequestsAreSignedAndPagedCanonically) {
  Bucket({{"12/a.txt"}, {"12/b.txt"}});
  RunResult r = sb.Run("job", "download", "12");
  ASSERT_EQ(r.exitCode, 0) << r;
  std::vector<std::string> s3Targets;
  for (const RecordedRequest& req : ncp.Requests()) {
    if (!req.path.starts_with("/s3/")) continue;
    s3Targets.push_back(req.target);
    std::string region = req.query == "location=" ? "us-east-2" : "eu-central-1";
    EXPECT_THAT(req.Header("Authorization"),
                ::testing::MatchesRegex("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/[0-9]{8}/" + region +
                                        "/s3/aws4_request, SignedHeaders=.*x-amz-security-token.*, Signature=[0-9a-f]{64}"))
        << req.target;
    EXPECT_EQ(req.Header("x-amz-security-token"), kSessionToken);
    // Every signed header was sent: the service recomputes the signature
    // from what it received.
    std::string signedHeaders;
    RE2::PartialMatch(req.Header("Authorization"), "SignedHeaders=([^,]+),", &signedHeaders);
    std::istringstream names(signedHeaders);
    for (std::string name; std::getline(names, name, ';');) {
      EXPECT_NE(req.Header(name), "") << req.target << " signs " << name << " but does not send it";
    }
    EXPECT_EQ(req.Header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  std::sort(s3Targets.begin() + 3, s3Targets.end());
  EXPECT_THAT(s3Targets, ElementsAre("/s3/outs/?location=", "/s3/outs/?list-type=2&prefix=12%2F",
                                     "/s3/outs/?continuation-token=tok%2F1&list-type=2&prefix=12%2F",
                                     "/s3/outs/12/a.txt", "/s3/outs/12/b.txt"));
  EXPECT_EQ(ncp.Requests().front().Header("Authorization"), "Bearer " + token);
}

TEST_F(JobDownload, KeysLeadingOutsideAreRefusedWithAWarning) {
  Bucket({{"12/../../escaped.txt", "12/ok.txt"}});
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(sb.root()).count("escaped.txt"), 0u);
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/ok.txt", "content of 12/ok.txt"}}));
  EXPECT_THAT(Normalize(r.err),
              HasSubstr("WARNING: Skipping 12/../../escaped.txt: its path would lead outside the destination "
                        "directory nimbrel_output (req:ID)\n"));
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: 1 of 2 objects were not downloaded (req:ID)\n"));
  for (const RecordedRequest& req : ncp.Requests()) EXPECT_THAT(req.target, Not(HasSubstr("escaped")));
}

// A transfer cut off mid-file leaves neither a truncated file under the final
// name nor a temporary file, keeps an earlier good copy, and ends with exit 1.
TEST_F(JobDownload, ACutTransferLeavesNoPartialFile) {
  Reply cut = Reply::Raw(200, std::string(200000, 'x'), "binary/octet-stream");
  cut.dropAfter = 100000;
  Bucket({{"12/big.bin", "12/good.txt", "12/old.txt"}},
         {{"12/big.bin", cut}, {"12/old.txt", Reply::Raw(500, "<Error><Code>InternalError</Code><Message>We "
                                                              "encountered an internal error.</Message></Error>",
                                                        "application/xml")}});
  fs::create_directories(Dest() / "12");
  std::ofstream(Dest() / "12" / "old.txt") << "the good copy";
  RunResult r = sb.Run("job", "download", "12", "--parallel", "3");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/good.txt", "content of 12/good.txt"},
                                                               {"12/old.txt", "the good copy"}}));
  std::string err = Normalize(r.err);
  EXPECT_THAT(err, HasSubstr("ERROR: Failed to download 12/big.bin: GET \"" + ncp.URL() + "/s3/outs/12/big.bin\": "));
  EXPECT_THAT(err, HasSubstr("ERROR: Failed to download 12/old.txt: GET \"" + ncp.URL() +
                             "/s3/outs/12/old.txt\": 500 Internal Server Error: InternalError: We encountered an "
                             "internal error. (req:ID)\n"));
  EXPECT_THAT(err, HasSubstr("ERROR: 2 of 3 objects were not downloaded (req:ID)\n"));
}

TEST_F(JobDownload, FailuresBeforeTheListing) {
  struct Case {
    std::string id;
    std::optional<Reply> details;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"12", Reply::JSON(401, {{"detail", "expired"}}),
            "ERROR: Failed to get job details to download output files. (req:ID)\n"
            "ERROR: You probably need to log in. (req:ID)\n"},
           {"12", Reply::JSON(404, {{"detail", "Not found."}}),
            "ERROR: Failed to get job details to download output files. (req:ID)\n"},
           {"12", Reply::Raw(200, "null", "application/json"), "ERROR: Job with ID 12 not found (req:ID)\n"},
           {"12", Reply::Raw(200, "{oops", "application/json"), "ERROR: Failed to parse job details: "},
           {"12", Reply::JSON(200, {{"cluster_name", "b"}}), "ERROR: Could not determine cloud provider for job (req:ID)\n"},
           {"12", Reply::JSON(200, {{"cloud", 3}}), "ERROR: Could not determine cloud provider for job (req:ID)\n"},
           {"12", Reply::JSON(200, {{"cloud", "Google"}}), "ERROR: Unsupported cloud provider: gcp (req:ID)\n"},
           {"12/../../api", std::nullopt, "ERROR: Invalid job ID '12/../../api': a job ID is a number (req:ID)\n"},
       }) {
    if (c.details) ncp.Once("GET", "/api/v1/users/jobs/" + c.id + "/", *c.details);
    RunResult r = sb.Run("job", "download", c.id);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(Normalize(r.err), StartsWith(c.err)) << r;
  }
  ncp.ExpectAllUsed();

  // The destination is a file: nothing is asked.
  sb.WriteFile("taken", "x");
  std::size_t before = ncp.Requests().size();
  RunResult r = sb.Run("job", "download", "12", "--destination", "taken");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(Normalize(r.err), StartsWith("ERROR: Failed to create destination directory: mkdir taken: "));
  EXPECT_EQ(ncp.Requests().size(), before);

  RunResult args = sb.Run("job", "download");
  EXPECT_EQ(args.exitCode, 1);
  EXPECT_THAT(args.err, HasSubstr("Error: accepts 1 arg(s), received 0"));
}

TEST_F(JobDownload, BucketFailuresNameTheServicesReason) {
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Always("GET", "/s3/outs/",
             Reply::Raw(403,
                        "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does "
                        "not match the signature you provided.</Message></Error>",
                        "application/xml"));
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Failed to get bucket location: GET \"" + ncp.URL() +
                                  "/s3/outs/?location=\": 403 Forbidden: SignatureDoesNotMatch: The request signature "
                                  "we calculated does not match the signature you provided. (req:ID)\n");
}

// The endpoint variables of the AWS tools win over the one the job names.
TEST_F(JobDownload, EndpointVariablesWin) {
  FakeNCP other;
  JobOnS3("12", "outs", "http://127.0.0.1:1/nowhere");
  other.Handle("GET", "/outs/", [](const RecordedRequest& r) {
    return r.query == "location=" ? Reply::Raw(200, kLocation, "application/xml")
                                  : Reply::Raw(200, listing({"12/x.txt"}), "application/xml");
  });
  other.Always("GET", "/outs/12/x.txt", Reply::Raw(200, "x", "binary/octet-stream"));
  sb.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1/also-nowhere";
  sb.env["AWS_ENDPOINT_URL_S3"] = other.URL() + "/";
  RunResult r = sb.Run("job", "download", "12");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/x.txt", "x"}}));
}

// Ctrl-C stops the transfers, removes the temporary files and exits 1.
TEST_F(JobDownload, InterruptRemovesTemporaryFiles) {
  Reply slow = Reply::Lines(std::vector<std::string>(200, std::string(1000, 'y')), std::chrono::milliseconds(50));
  Bucket({{"12/slow.bin"}}, {{"12/slow.bin", slow}});
  Process p = sb.Start({"job", "download", "12"});
  ASSERT_TRUE(p.WaitForOutput("Downloading files from S3 bucket", std::chrono::seconds(30))) << p.Out() << p.Err();
  // Wait until the temporary file exists, then interrupt.
  for (int i = 0; i < 100 && Files(Dest()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(Files(Dest()).empty());
  p.Signal(SIGINT, false);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: Download interrupted; incomplete files were removed (req:ID)\n"));
  EXPECT_THAT(Files(Dest()), IsEmpty());
}

// A listing whose continuation comes back is a circle: it stops at the first
// repeat, naming it, and nothing is fetched. On S3 the token, on Azure the marker.
TEST_F(JobDownload, AListingThatGoesRoundInACircleStops) {
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Handle("GET", "/s3/outs/", [](const RecordedRequest& r) {
    if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
    return Reply::Raw(200, listing({"12/a.txt"}, "same"), "application/xml");
  });
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err),
            "ERROR: Failed to list objects in bucket outs: the listing goes round in a circle: page 2 "
            "continues with "
            "\"same\", given before (req:ID)\n");
  std::size_t listings = 0;
  for (const RecordedRequest& req : ncp.Requests())
    listings += req.query.find("list-type") != std::string::npos;
  EXPECT_EQ(listings, 2u);
  EXPECT_THAT(Files(sb.work()), IsEmpty());

  // Azure: the marker.
  FakeNCP storage;
  ncp.Always(
      "GET", "/api/v1/users/jobs/13/",
      Reply::JSON(200, {{"cloud", "azure"}, {"azure_storage_account", "acct"}, {"bucket_name", "outs"}}));
  ncp.Always("GET", "/api/v1/get-azure-credential/",
             Reply::JSON(200, {{"azureTenantId", "tenant"},
                               {"azureClientId", "client"},
                               {"azureClientSecret", "client-secret-value-0123456789"}}));
  storage.Always("POST", "/tenant/oauth2/v2.0/token", Reply::JSON(200, {{"access_token", "bearer-token"}}));
  int pages = 0;
  storage.Handle("GET", "/acct/outs", [&pages](const RecordedRequest&) {
    ++pages;
    return Reply::Raw(
        200,
        "<EnumerationResults><Blobs><Blob><Name>a.txt</Name><Properties><Content-Length>1</Content-"
        "Length></Properties></Blob></Blobs><NextMarker>" +
            std::string(pages % 2 == 1 ? "m1" : "m2") + "</NextMarker></EnumerationResults>",
        "application/xml");
  });
  sb.env["AZURE_AUTHORITY_HOST"] = storage.URL();
  sb.env["NIMBREL_AZURE_BLOB_ENDPOINT"] = storage.URL() + "/{account}";
  RunResult azure = sb.Run("job", "download", "13");
  EXPECT_EQ(azure.exitCode, 1) << azure;
  EXPECT_THAT(
      Normalize(azure.err),
      StartsWith("ERROR: Failed to list blobs: the listing goes round in a circle: page 3 continues with "
                 "\"m1\", given before (req:ID)\n"));
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(Files(sb.work()), IsEmpty());
}

// A body shorter or longer than the listing says fails its object (a longer
// one is cut off at the listed size, not written to the end); the other
// objects still arrive.
TEST_F(JobDownload, ABodyOfAnotherSizeThanListedFails) {
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Handle("GET", "/s3/outs/", [](const RecordedRequest& r) {
    if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
    return Reply::Raw(200,
                      listing({"12/short.bin", "12/endless.bin", "12/ok.txt"}, "",
                              {{"12/short.bin", 1000}, {"12/endless.bin", 10}, {"12/ok.txt", 2}}),
                      "application/xml");
  });
  ncp.Always("GET", "/s3/outs/12/short.bin", Reply::Raw(200, "12345", "binary/octet-stream"));
  ncp.Always(
      "GET", "/s3/outs/12/endless.bin",
      Reply::Lines(std::vector<std::string>(2000, std::string(1000, 'z')), std::chrono::milliseconds(1)));
  ncp.Always("GET", "/s3/outs/12/ok.txt", Reply::Raw(200, "ok", "binary/octet-stream"));
  RunResult r = sb.Run("job", "download", "12", "--parallel", "1");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/ok.txt", "ok"}}));
  std::string err = Normalize(r.err);
  EXPECT_THAT(
      err, HasSubstr("ERROR: Failed to download 12/short.bin: the body ended after 5 of the 1000 bytes the "
                     "listing gave (req:ID)\n"));
  EXPECT_THAT(err,
              HasSubstr("ERROR: Failed to download 12/endless.bin: the body is longer than the 10 bytes the "
                        "listing gave (req:ID)\n"));
  EXPECT_THAT(err, HasSubstr("ERROR: 2 of 3 objects were not downloaded (req:ID)\n"));
}

// Names are files of the job's own folder or nothing: a ".." anywhere is
// refused (even one that stays inside the destination), so is a NUL written
// as a character reference; a 250-byte file name works (its temporary name
// stays within the system's limit).
TEST_F(JobDownload, KeysThatCannotBeTheJobsFilesAreRefused) {
  const std::string longName = "12/" + std::string(250, 'n');
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Handle("GET", "/s3/outs/", [longName](const RecordedRequest& r) {
    if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
    return Reply::Raw(200, listing({"12/../13/x", "12/a&#0;/b", longName}, "", {{longName, 4}}),
                      "application/xml");
  });
  ncp.Always("GET", "/s3/outs/" + longName, Reply::Raw(200, "long", "binary/octet-stream"));
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{longName, "long"}}));
  std::string err = Normalize(r.err);
  EXPECT_THAT(err, HasSubstr("WARNING: Skipping 12/../13/x: its name holds a \"..\" segment (req:ID)\n"));
  EXPECT_THAT(err, HasSubstr("WARNING: Skipping 12/a\\x00/b: its name holds a NUL character (req:ID)\n"));
  EXPECT_THAT(err, HasSubstr("ERROR: 2 of 3 objects were not downloaded (req:ID)\n"));
  for (const RecordedRequest& req : ncp.Requests()) {
    EXPECT_THAT(req.path, AllOf(Not(HasSubstr("/13/")), Not(HasSubstr("/12/a")))) << req.target;
  }
}

// A symbolic link already in the destination is never followed, at any
// depth: the object that would pass through it fails naming the link, and
// nothing lands where it points.
TEST_F(JobDownload, ALinkInTheDestinationIsNotFollowed) {
  Bucket({{"12/x.txt", "12/in/y.txt"}});
  fs::create_directories(sb.root() / "elsewhere");
  for (const char* link : {"12", "12/in"}) {
    fs::remove_all(Dest());
    fs::create_directories((Dest() / link).parent_path());
    fs::create_directory_symlink(sb.root() / "elsewhere", Dest() / link);
    RunResult r = sb.Run("job", "download", "12");
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_TRUE(fs::is_empty(sb.root() / "elsewhere")) << link;
    EXPECT_THAT(Normalize(r.err),
                HasSubstr(fmt::format("nimbrel_output/{} is a symbolic link, which a download does "
                                      "not follow",
                                      link)))
        << r;
  }
}

// An object body that stops moving fails after the idle limit instead of
// holding the download for ever (the limit is shortened for the test).
TEST_F(JobDownload, AStalledBodyFailsAfterTheIdleLimit) {
  Reply stall = Reply::Lines({"first", "second"}, std::chrono::seconds(4));
  Bucket({{"12/stalled.bin", "12/ok.txt"}}, {{"12/stalled.bin", stall}});
  sb.env["NIMBREL_HTTP_IDLE_MS"] = "1000";
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/ok.txt", "content of 12/ok.txt"}}));
  EXPECT_THAT(Normalize(r.err), HasSubstr("/s3/outs/12/stalled.bin\": timed out after 1 s without progress"));
}

// Storage far away: every object answers after 20 ms. Left to itself the
// download keeps more than its first 8 transfers in flight; a --parallel the
// user gives is the most at once, whatever the latency; 0 is refused.
TEST_F(JobDownload, TransfersInFlightGrowWithALatencyUnlessParallelIsGiven) {
  std::vector<std::string> keys;
  for (int i = 0; i < 240; ++i) keys.push_back(fmt::format("12/part-{:03}.bin", i));
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Handle("GET", "/s3/outs/", [keys](const RecordedRequest& r) {
    if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
    std::map<std::string, std::size_t> sizes;
    for (const auto& k : keys) sizes[k] = 1000;
    return Reply::Raw(200, listing(keys, "", sizes), "application/xml");
  });
  struct Flight {
    std::atomic<int> now{0}, most{0};
  };
  auto flight = std::make_shared<Flight>();
  for (const auto& k : keys) {
    ncp.Handle("GET", "/s3/outs/" + k, [flight](const RecordedRequest&) {
      int n = ++flight->now;
      for (int m = flight->most.load(); n > m && !flight->most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --flight->now;
      return Reply::Raw(200, std::string(1000, 'd'), "binary/octet-stream");
    });
  }
  auto download = [&](std::vector<std::string> extra) {
    fs::remove_all(Dest());
    flight->most = 0;
    std::vector<std::string> args{"job", "download", "12"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = sb.Run(args);
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(Files(Dest()).size(), keys.size()) << r;
    return flight->most.load();
  };
  EXPECT_GT(download({}), 8);
  EXPECT_LE(download({"--parallel", "4"}), 4);
  EXPECT_LE(download({"--parallel", "8"}), 8);

  RunResult zero = sb.Run("job", "download", "12", "--parallel", "0");
  EXPECT_EQ(zero.exitCode, 1) << zero;
  EXPECT_THAT(zero.err, HasSubstr("invalid --parallel 0: at least one transfer is needed"));
}

}  // namespace
}  // namespace nimbrel::testing::jobtest
