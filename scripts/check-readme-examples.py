#!/usr/bin/env python3
"""Runs every example configuration of the README against the local fakes and checks
what arrives.

The JSON blocks are read from README.md itself, so that an example cannot drift from
what this script runs. So are the commands the README tells a user to run (its indented
blocks and its "sh" blocks): COMMANDS below says, for each, the check that runs it or why
none can; a command this script does not know fails the run too. Each block belongs to a section of the README; EXAMPLES below says,
for every section that holds blocks, what its blocks are and which check runs them (or
why none can: SKIPPED). A block in a section this script does not know fails the run, so
that a new example gets a check or a stated reason.

Only what stands for the operator's own world is replaced: the placeholders ("<access key
id>", ...), the host paths (under a temporary directory), the service's endpoint (the fake
log service answers for "*.zaq.test") and the operator's address (the fake operator's).
Every check runs in one isolated network (test/support/isolated_run: needs root) beside
the others, each with a copy of the agent of its own.

Usage: scripts/check-readme-examples.py [build-dir]
Environment: KEEP (a directory: the agents' directories and the fakes' output are copied
there).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE = "QUENLO_README_EXAMPLES_INSIDE"
# The fake log service's key and the name its certificate carries.
KEY_ID, KEY_SECRET = "fake-access-key-id", "fake-access-key-secret"
FAKE_ENDPOINT = "zaq.test"
BUFFER_KEY = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
# Generous: a loaded machine must not fail the run, only a hang does.
CEILING = 240


class Skip(Exception):
    pass


class Failure(Exception):
    pass


# ---- the README's blocks ----

def readme_blocks(path):
    """Every fenced block of the README: (section, index in its section, language, text, line)."""
    blocks, section, counts = [], "", {}
    with open(path, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        elif line.startswith("```") and line.strip() != "```":
            language, start, body = line[3:].strip(), i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            index = counts.get(section, 0)
            counts[section] = index + 1
            blocks.append((section, index, language, "\n".join(body), start))
        i += 1
    return blocks


def readme_commands(path):
    """Every block of commands of the README: its indented blocks (after a line that is
    neither indented nor a list item's) and its fenced "sh" blocks, as (section, text, line)."""
    commands, section = [], ""
    with open(path, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        elif line.startswith("```sh"):
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            commands.append((section, "\n".join(body), start))
        elif line.startswith("```"):
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
        elif line.startswith("    ") and i > 0 and lines[i - 1].strip() == "":
            start, body = i + 1, []
            while i < len(lines) and (lines[i].startswith("    ")
                                      or (not lines[i].strip() and i + 1 < len(lines)
                                          and lines[i + 1].startswith("    "))):
                body.append(lines[i][4:])
                i += 1
            commands.append((section, "\n".join(body), start))
            continue
        i += 1
    return commands


def wait_for(what, condition, ceiling=CEILING):
    """Checks `condition` until it holds; its last value. Fails after `ceiling` seconds."""
    deadline = time.monotonic() + ceiling
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("not within %d s: %s" % (ceiling, what))
        time.sleep(0.2)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def json_lines(path):
    out = []
    for line in read(path).splitlines():
        line = line.strip()
        if line:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line still being written
    return out


# ---- the processes ----

def terminate(process, seconds):
    """SIGTERM, then SIGKILL after `seconds`; False when it took the SIGKILL."""
    if process.poll() is not None:
        return True
    process.terminate()
    try:
        process.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return False


# Held while a file that is executed later is written and while a child is started: a
# child forked by one thread while another writes such a copy holds its descriptor
# until it executes, and the copy's own start then fails with "Text file busy".
SPAWN = threading.Lock()


class Agent:
    """A copy of the built agent in a directory of its own, started from another one."""

    def __init__(self, build, work, name, layout_flags=(), driver=None, env=None, refused=None):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "elsewhere"), exist_ok=True)
        with SPAWN:
            shutil.copy2(os.path.join(build, "src/ferrow/quenlo"), os.path.join(self.dir, "quenlo"))
            if driver:
                shutil.copy2(driver, os.path.join(self.dir, "libnetwork_observer.so"))
        self.flags = list(layout_flags)
        self.env = dict(os.environ, **(env or {}))
        # (a log text, the reason): the host refuses what the example needs.
        self.refused = refused
        self.process = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def log_file(self):
        if "--ferrow_mode=true" in self.flags:
            return self.path("harvane.LOG")
        return self.path("log", "harvane.LOG")

    def log(self):
        return read(self.log_file())

    def __enter__(self):
        """Starts the agent and waits for its pipelines to start."""
        CHECK.agents.append(self)
        with open(self.path("output.txt"), "ab") as output, SPAWN:
            self.process = subprocess.Popen([self.path("quenlo")] + self.flags, cwd=self.path("elsewhere"),
                                            stdout=output, stderr=subprocess.STDOUT, env=self.env)
        try:
            started = wait_for("the agent's pipelines start (%s)" % self.log_file(), lambda: (
                ("pipeline start:succeeded" in self.log() and "started")
                or (self.refused and self.refused[0] in self.log() and "refused")
                or (self.process.poll() is not None and "ended")))
            if started == "refused":
                raise Skip(self.refused[1])
            if started == "ended":
                raise Failure("the agent ended with %s: %s" % (self.process.returncode, read(self.path("output.txt"))))
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exception):
        self.stop()

    def expect_log(self, *texts):
        for text in texts:
            wait_for("%r in the agent's log" % text, lambda: text in self.log())

    def stop(self):
        if self.process is not None and not terminate(self.process, 120):
            raise Failure("the agent did not end within 120 s of SIGTERM")


# The agents of the check a thread runs, whose logs a failure shows.
CHECK = threading.local()


class Fake:
    """A fake peer program; its standard output and error go to a file."""

    def __init__(self, work, name, argv):
        self.out = os.path.join(work, name + ".out")
        with open(self.out, "wb") as output, SPAWN:
            self.process = subprocess.Popen(argv, stdout=output, stderr=subprocess.STDOUT)

    def wait_line(self, prefix):
        def found():
            for line in read(self.out).splitlines():
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
            if self.process.poll() is not None:
                raise Failure("%s ended: %s" % (self.out, read(self.out)))
            return None
        return wait_for("%r from %s" % (prefix, self.out), found, 60)

    def stop(self):
        terminate(self.process, 60)


class Run:
    """What every check shares: the build, a directory, the fake log service."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.records = os.path.join(work, "zaq-records.jsonl")
        self.zaq = None
        self.lock = threading.Lock()

    def zaq_records(self, logstore):
        """The logs the fake service recorded for `logstore`, started on first use."""
        with self.lock:
            if self.zaq is None:
                self.zaq = Fake(self.work, "zaq", [
                    os.path.join(self.build, "test/support/fake_zaq_service"),
                    "--cert", os.environ["QUENLO_TEST_CERT_FILE"], "--key", os.environ["QUENLO_TEST_KEY_FILE"],
                    "--access-key-id", KEY_ID, "--access-key", KEY_SECRET, "--records", self.records])
                self.zaq.wait_line("listening on")
        return lambda: [r for r in json_lines(self.records) if r.get("logstore") == logstore]

    def stop(self):
        if self.zaq is not None:
            self.zaq.stop()


# ---- what stands for the operator's world ----

def local_path(work, path):
    """A host path of an example, under the run's directory."""
    local = os.path.join(work, "host", path.lstrip("/"))
    os.makedirs(os.path.dirname(local), exist_ok=True)
    return local


def agent_configuration(block, agent, sys_dir, operator_port=None):
    config = json.loads(block)
    placeholders = {"<access key id>": KEY_ID, "<access key secret>": KEY_SECRET, "<64 hex digits>": BUFFER_KEY}
    for key, value in config.items():
        if isinstance(value, str) and value in placeholders:
            config[key] = placeholders[value]
    config["ferrow_sys_conf_dir"] = sys_dir
    if "operator_service" in config:
        config["operator_service"], config["operator_service_port"] = "127.0.0.1", operator_port
    path = agent.path("quenlo_config.json")
    with open(path, "w") as f:
        json.dump(config, f)
    os.chmod(path, 0o600)  # as the README asks
    return config


def pipeline(block, work, directory, name):
    """The pipeline of a block with its host paths and endpoint replaced, written as `name`."""
    config = json.loads(block)
    for plugin in config.get("inputs", []):
        if "FilePaths" in plugin:
            plugin["FilePaths"] = [local_path(work, p) for p in plugin["FilePaths"]]
    for plugin in config.get("flushers", []):
        if "FilePath" in plugin:
            plugin["FilePath"] = local_path(work, plugin["FilePath"])
        if plugin.get("Type") == "flusher_zaq":
            plugin["Endpoint"] = FAKE_ENDPOINT
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "w") as f:
        json.dump(config, f)
    return config


def ferrow_pipeline_dir(sys_dir):
    return os.path.join(sys_dir, "config", "local")


def default_pipeline_dir(agent):
    return agent.path("conf", "continuous_pipeline_config", "local")


# ---- the checks ----

# Records of a web server's access log: (the lines written, the fields expected). A record
# with continuation lines arrives parsed, its continuation under "detail"; a line of
# another format arrives whole under "content".
ACCESS_RECORDS = [
    ('10.0.0.1 - - [10/Oct/2024:13:55:36 +0000] "GET /index.html HTTP/1.1" 200 2326 "-" "curl/8.0"',
     {"client": "10.0.0.1", "status": "200", "bytes": "2326", "agent": "curl/8.0", "detail": ""}),
    ('10.0.0.2 - alice [10/Oct/2024:13:55:37 +0000] "POST /upload HTTP/1.1" 502 17 "https://example.com/" '
     '"Mozilla/5.0"\n  upstream: connection reset by peer',
     {"client": "10.0.0.2", "user": "alice", "method": "POST", "status": "502",
      "referer": "https://example.com/", "detail": "  upstream: connection reset by peer"}),
    ('10.0.0.3 - - [10/Oct/2024:13:55:38 +0000] "GET /missing HTTP/1.1" 404 - "-" "curl/8.0"',
     {"client": "10.0.0.3", "status": "404", "bytes": "-", "detail": ""}),
    ('10.0.0.4 - - [10/Oct/2024:13:55:39 +0000] "GET /report HTTP/1.1" 500 10 "-" "curl/8.0"\n'
     '  line one of the error\n  line two "quoted"',
     {"client": "10.0.0.4", "path": "/report", "detail": '  line one of the error\n  line two "quoted"'}),
    ("10.0.0.5 a request line in another format",
     {"content": "10.0.0.5 a request line in another format"}),
    ('10.0.0.6 - - [10/Oct/2024:13:55:40 +0000] "GET /last HTTP/1.1" 200 5 "-" "curl/8.0"\n  after the last',
     {"client": "10.0.0.6", "path": "/last", "detail": "  after the last"}),
]


def check_zaq_access(run, blocks):
    """"Log files into zaq": the access log's records, multiline ones too, parsed at the service."""
    agent = Agent(run.build, run.work, "zaq-access", ["--ferrow_mode=true"])
    sys_dir = local_path(run.work, "/opt/quenlo/sys")
    agent_configuration(blocks[0], agent, sys_dir)
    config = pipeline(blocks[1], run.work, ferrow_pipeline_dir(sys_dir), "access.json")
    flusher = config["flushers"][0]
    logs = run.zaq_records(flusher["Logstore"])
    with agent:
        # Created once the pipeline runs: read from its first byte.
        with open(config["inputs"][0]["FilePaths"][0].replace("*", "access"), "a") as log:
            log.write("".join(text + "\n" for text, _ in ACCESS_RECORDS))
        # The last record is complete once no line follows it for "FlushTimeoutSecs" (60 s).
        wait_for("%d records at the service" % len(ACCESS_RECORDS), lambda: len(logs()) >= len(ACCESS_RECORDS))
        arrived = [r["contents"] for r in logs()]
        problems = []
        if len(arrived) != len(ACCESS_RECORDS):
            problems.append("%d records arrived, %d written" % (len(arrived), len(ACCESS_RECORDS)))
        for (text, fields), contents in zip(ACCESS_RECORDS, arrived):
            wrong = {k: contents.get(k) for k, v in fields.items() if contents.get(k) != v}
            if wrong:
                problems.append("record %r arrived as %r" % (text.split("\n")[0], contents))
            elif "content" not in fields and len(contents) != 12:
                problems.append("record %r has %d fields, not 12: %r" % (text, len(contents), contents))
        if problems:
            raise Failure("; ".join(problems))
        parse_warnings = agent.log().count("parse regex log fail")
        if parse_warnings != 1:
            raise Failure("%d parse warnings in the log, 1 expected (the line of another format)" % parse_warnings)
    return "%d records, the multiline ones parsed, the other format kept whole" % len(ACCESS_RECORDS)


EXPOSITION = """# TYPE node_load1 gauge
node_load1 0.25
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="idle"} 1234.5
# TYPE go_gc_duration_seconds summary
go_gc_duration_seconds{quantile="0.5"} 0.0001
go_gc_duration_seconds_count 7
"""


def check_prometheus(run, blocks):
    """"Prometheus targets and the operator service": a target the operator lists is scraped,
    relabelled and sent; the runner's and the job's metrics say so."""
    body = os.path.join(run.work, "exposition.txt")
    with open(body, "w") as f:
        f.write(EXPOSITION)
    config = json.loads(blocks[1])
    job = config["inputs"][0]["ScrapeConfig"]["job_name"]
    prometheus = Fake(run.work, "prometheus", [
        os.path.join(run.build, "test/support/fake_prometheus"), "--job", job, "--targets", "1", "--body", body])
    try:
        operator = prometheus.wait_line("operator on 127.0.0.1:")
        agent = Agent(run.build, run.work, "prometheus", ["--ferrow_mode=true"])
        sys_dir = local_path(run.work, "/opt/quenlo/sys-prometheus")
        agent_configuration(blocks[0], agent, sys_dir, int(operator))
        config = pipeline(blocks[1], run.work, ferrow_pipeline_dir(sys_dir), "node_metrics.json")
        self_metrics = pipeline(blocks[2], run.work, ferrow_pipeline_dir(sys_dir), "self_metrics.json")
        samples = run.zaq_records(config["flushers"][0]["Logstore"])
        with agent:
            # The log's fields are separated by tabs.
            agent.expect_log("input config start:" + job, "Register Success", "prom job:" + job + "\ttargets removed:")
            names = lambda: {r["contents"].get("__name__") for r in samples()}
            wait_for("the samples of a scrape at the service", lambda: {"node_load1", "node_cpu_seconds_total"} <= names())
            sample = next(r for r in samples() if r["contents"].get("__name__") == "node_load1")
            if sample["api"] != "metricstore" or "cluster#$#prod-eu" not in sample["contents"].get("__labels__", ""):
                raise Failure("a sample arrived as %r" % sample)
            if any(n.startswith("go_gc_") for n in names() if n):
                raise Failure("the relabel rule let go_gc_ samples through: %r" % sorted(names()))
            metrics = self_metrics["flushers"][0]["FilePath"]

            # Records of the agent's own metrics: their labels name them, their values count.
            def runner_and_job():
                records = json_lines(metrics)
                runner = [r for r in records if r.get("__labels__", {}).get("runner_name") == "prometheus_runner"]
                jobs = [r for r in records if "prom_subscribe_targets" in r.get("__value__", {})]
                return runner and jobs and (runner[-1]["__value__"], jobs[-1]["__value__"])
            runner, job_record = wait_for("the runner's and the job's records in " + metrics, runner_and_job)
            if runner.get("client_register_state") != 1 or runner.get("jobs_total") != 1:
                raise Failure("the runner's record: %r" % runner)
            if job_record.get("prom_subscribe_targets") != 1:
                raise Failure("the job's record: %r" % job_record)
    finally:
        prometheus.stop()
    return "a listed target's samples relabelled at the service (go_gc_ dropped); runner and job records"


def check_ebpf(run, blocks):
    """"eBPF inputs": the pipeline to copy, with the scripted driver (a test tool) in place
    of a real one; an event it reports reaches the file."""
    driver = os.path.join(run.build, "test/ferrow/ebpf_driver/libnetwork_observer.so")
    if not os.path.exists(driver):
        raise Failure("no scripted driver at %s (built with ferrow_unittest)" % driver)
    feed = os.path.join(run.work, "ebpf-feed.fifo")
    calls = os.path.join(run.work, "ebpf-calls.jsonl")
    os.mkfifo(feed)
    agent = Agent(run.build, run.work, "ebpf", driver=driver,
                  env={"QUENLO_SCRIPTED_DRIVER_FEED": feed, "QUENLO_SCRIPTED_DRIVER_LOG": calls},
                  refused=("runtime env not supported",
                           "this host's environment check refuses the eBPF types (architecture or BTF)"))
    config = pipeline(blocks[0], run.work, default_pipeline_dir(agent), "process_security.json")
    output = config["flushers"][0]["FilePath"]
    # Open both ends, so that neither the agent's open nor this one waits for the other.
    fifo = os.open(feed, os.O_RDWR)
    try:
        with agent:
            wait_for("the driver started", lambda: '"entry":"init"' in read(calls))
            event = {"kind": "security", "type": 3,
                     "events": [{"tags": [["call_name", "sys_enter_execve"]], "time": 1700000003000000000}]}
            os.write(fifo, (json.dumps(event) + "\n").encode())
            wait_for("the event in " + output,
                     lambda: any(r.get("call_name") == "sys_enter_execve" for r in json_lines(output)))
    finally:
        os.close(fifo)
        os.unlink(feed)
    return "a process execution from the driver in the file"


def check_host_meta(run, blocks):
    """"Host inputs": from its second collection on, process entities and their relations
    to the host."""
    agent = Agent(run.build, run.work, "host-meta")
    config = pipeline(blocks[0], run.work, default_pipeline_dir(agent), "host_meta.json")
    output = config["flushers"][0]["FilePath"]
    with agent:
        def entities_and_relations():
            records = json_lines(output)
            entities = [r for r in records if r.get("__entity_type__", "").endswith(".process")]
            relations = [r for r in records if "__relation_type__" in r]
            return entities and relations and (entities, relations)
        entities, relations = wait_for("process entities and relations in " + output, entities_and_relations)
    for entity in entities:
        missing = [k for k in ("pid", "ppid", "comm", "ktime", "__entity_id__") if not entity.get(k)]
        if missing:
            raise Failure("an entity without %s: %r" % (", ".join(missing), entity))
    per_collection = {}
    for entity in entities:
        per_collection[entity["__time__"]] = per_collection.get(entity["__time__"], 0) + 1
    if max(per_collection.values()) > 20:
        raise Failure("more than 20 processes in one collection: %r" % per_collection)
    ids = {entity["__entity_id__"] for entity in entities}
    strays = [r for r in relations if r.get("__src_entity_id__") not in ids
              or not r.get("__dest_entity_type__", "").endswith(".host.instance")]
    if strays:
        raise Failure("a relation that links no process entity to the host: %r" % strays[0])
    return "%d process entities, each linked to the host" % len(entities)


def check_try_locally(run, text):
    """"Try it locally": the commands as written, from the repository, with the run's build
    and a directory of the run's in place of /tmp/quenlo-try. The README opens an isolated
    network for them with isolated_run; this run is in one already (its names resolve to the
    loopback address, its CA is trusted), and the commands get a network of their own inside
    it, so that their fake log service has port 443 to itself."""
    work = os.path.join(run.work, "try")
    commands = text.replace("T=/tmp/quenlo-try", "T=" + work).replace("build/", run.build + "/")
    out_path = os.path.join(run.work, "try.out")
    with open(out_path, "wb") as out, SPAWN:
        process = subprocess.Popen(["unshare", "--net", "--", "bash", "-e", "-c", "ip link set lo up\n" + commands],
                                   cwd=REPO, stdout=out, stderr=subprocess.STDOUT)
    try:
        status = process.wait(timeout=CEILING)
    except subprocess.TimeoutExpired:
        terminate(process, 10)
        raise Failure("the commands did not end within %d s: %s" % (CEILING, read(out_path)))
    output = read(out_path)
    if status != 0:
        raise Failure("the commands ended with status %d: %s" % (status, output))
    lines = output.splitlines()
    if not any('"logstore":"try"' in line and "hello from a try" in line for line in lines):
        raise Failure("the file's line did not arrive: " + output)
    counts = [int(line) for line in lines if line.strip().isdigit()]
    if not counts or counts[0] == 0:
        raise Failure("no scraped sample arrived: " + output)
    if '"bad_signatures":0' not in output:
        raise Failure("the fake service counted bad signatures: " + output)
    return "the file's line and %d samples arrived, every request signed" % counts[0]


def json_strings(text, key):
    """The values of `key` in the JSON texts written in `text` ("key": "value")."""
    values, marker = [], '"%s": "' % key
    at = text.find(marker)
    while at >= 0:
        end = text.find('"', at + len(marker))
        values.append(text[at + len(marker):end])
        at = text.find(marker, end)
    return values


def check_run_script(run, text):
    """"Set-up": scripts/run.sh builds nothing more on the tree the tests built, starts the
    agent on its embedded defaults with the default pipelines, and the agent's own metrics
    appear in data/self_metrics.json (the "tail -f" command of the same section). Run
    under a umask that lets the group write what it makes: the agent refuses configuration
    its group may write, and must not refuse what the script or the agent itself made."""
    work = os.path.join(run.work, "run-quenlo")
    out_path = os.path.join(run.work, "run-sh.out")
    env = dict(os.environ, QUENLO_WORK_DIR=work, BUILD_DIR=run.build, JOBS="2")
    with open(out_path, "wb") as out, SPAWN:
        process = subprocess.Popen(["bash", "-c", "umask 002; " + text], cwd=REPO, env=env, stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        log = os.path.join(work, "log", "harvane.LOG")

        def started():
            if "pipeline start:succeeded" in read(log):
                return True
            if process.poll() is not None:
                raise Failure("run.sh ended with %s: %s" % (process.returncode, read(out_path)[-3000:]))
            return False
        wait_for("the default pipelines start (%s)" % log, started)
        if "config path refused" in read(log):
            raise Failure("the agent of run.sh refused its own configuration: " + read(log)[-3000:])
        if "ninja: no work to do" not in read(out_path):
            raise Failure("run.sh built again what the build directory held (it must have been built by "
                          "scripts/test.sh at this commit: the build records the commit): " + read(out_path)[-3000:])
        metrics = os.path.join(work, "data", "self_metrics.json")
        wait_for("the agent's own metrics in " + metrics, lambda: json_lines(metrics))
    finally:
        stopped = terminate(process, 120)
    if not stopped or process.returncode != 0:
        raise Failure("the agent of run.sh did not end with status 0 at SIGTERM: %s" % process.returncode)
    return "nothing built again, the default pipelines started, the agent's metrics arrived"


# The commands of the README, by the start of their first line: the check that runs them,
# or why none can here.
COMMANDS = [
    ("bash scripts/run.sh", check_run_script, None),
    ("tail -f run-quenlo/data/self_metrics.json", None, "what it shows is checked with scripts/run.sh"),
    ("bash scripts/test.sh", None, "the tests themselves: CI's native stage runs it before this script"),
    ("T=/tmp/quenlo-try;", check_try_locally, None),
    ("install -D -m 0755 build/src/ferrow/quenlo /opt/quenlo/quenlo", None,
     "installs into the system and starts the unit under systemd, which this machine does not run as its "
     "init: scripts/check-unit.sh verifies the unit against the built agent"),
]


# Per README section: what its blocks are, in order, and the check that runs them.
EXAMPLES = {
    "Log files into zaq": (["agent configuration", "pipeline"], check_zaq_access),
    "Prometheus targets and the operator service":
        (["agent configuration", "pipeline", "pipeline of the agent's own metrics"], check_prometheus),
    "eBPF inputs": (["pipeline"], check_ebpf),
    "Host inputs": (["pipeline"], check_host_meta),
}
# Per README section: why its examples cannot run here (a peer the repository has no fake of).
SKIPPED = {}


def log_tails(agents):
    return "".join("\n  last lines of %s:\n    %s" % (agent.log_file(), "\n    ".join(agent.log().splitlines()[-30:]))
                   for agent in agents)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
    blocks = readme_blocks(os.path.join(REPO, "README.md"))
    by_section, unknown = {}, []
    for section, index, language, text, line in blocks:
        if language not in ("json", "yaml"):
            continue
        if section not in EXAMPLES and section not in SKIPPED:
            unknown.append("README.md:%d (%s, block %d)" % (line, section, index + 1))
        by_section.setdefault(section, []).append((text, line))
    for section, (kinds, _) in EXAMPLES.items():
        found = len(by_section.get(section, []))
        if found != len(kinds):
            unknown.append("section %r holds %d blocks, the script knows %d (%s)"
                           % (section, found, len(kinds), ", ".join(kinds)))
    commands = []
    for section, text, line in readme_commands(os.path.join(REPO, "README.md")):
        known = [c for c in COMMANDS if text.startswith(c[0])]
        if not known:
            unknown.append("README.md:%d (%s, the commands %r)" % (line, section, text.split("\n")[0][:60]))
        elif known[0][1] is not None:
            commands.append((section, text, line, known[0][1]))
    if unknown:
        print("examples this script does not know: give each a check or a reason in SKIPPED or COMMANDS:\n  "
              + "\n  ".join(unknown))
        return 1

    if os.environ.get(INSIDE) is None:
        if os.geteuid() != 0:
            print("skipped: the examples run in an isolated network, which needs root")
            return 0
        hosts = []
        # The names the commands' own configurations send to.
        for section, text, line in readme_commands(os.path.join(REPO, "README.md")):
            for project in sorted(set(json_strings(text, "Project"))):
                hosts += ["--host", project + "." + FAKE_ENDPOINT]
        for section in EXAMPLES:
            for text, _ in by_section.get(section, []):
                for flusher in json.loads(text).get("flushers", []):
                    if flusher.get("Type") == "flusher_zaq":
                        hosts += ["--host", flusher["Project"] + "." + FAKE_ENDPOINT]
        os.environ[INSIDE] = "1"
        argv = [os.path.join(build, "test/support/isolated_run")] + hosts + ["--", sys.executable,
                                                                            os.path.abspath(__file__), build]
        os.execv(argv[0], argv)

    work = tempfile.mkdtemp(prefix="readme-examples.")
    run = Run(build, work)
    results = {}

    def one(section, check):
        start = time.monotonic()
        CHECK.agents = []
        try:
            texts = [text for text, _ in by_section[section]]
            results[section] = ("passed", check(run, texts))
        except Skip as e:
            results[section] = ("skipped", str(e))
        except Failure as e:
            results[section] = ("FAILED", str(e) + log_tails(CHECK.agents))
        except Exception:
            results[section] = ("FAILED", traceback.format_exc() + log_tails(CHECK.agents))
        results[section] += (time.monotonic() - start,)

    def one_command(name, check, text):
        start = time.monotonic()
        CHECK.agents = []
        try:
            results[name] = ("passed", check(run, text))
        except Skip as e:
            results[name] = ("skipped", str(e))
        except Failure as e:
            results[name] = ("FAILED", str(e))
        except Exception:
            results[name] = ("FAILED", traceback.format_exc())
        results[name] += (time.monotonic() - start,)

    threads = [threading.Thread(target=one, args=(section, check)) for section, (_, check) in EXAMPLES.items()]
    threads += [threading.Thread(target=one_command, args=("commands at README.md:%d" % line, check, text))
                for section, text, line, check in commands]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    run.stop()
    keep = os.environ.get("KEEP")
    if keep:
        shutil.copytree(work, keep, dirs_exist_ok=True)
    shutil.rmtree(work, ignore_errors=True)

    failed = 0
    for section in EXAMPLES:
        state, detail, seconds = results[section]
        line = by_section[section][0][1]
        print("%-8s README.md:%d %s (%.0f s): %s" % (state, line, section, seconds, detail))
        failed += state == "FAILED"
    for section, text, line, check in commands:
        name = "commands at README.md:%d" % line
        state, detail, seconds = results[name]
        print("%-8s README.md:%d %s (%.0f s): %s" % (state, line, section, seconds, detail))
        failed += state == "FAILED"
    for section, reason in SKIPPED.items():
        print("skipped  %s: %s" % (section, reason))
    for start, check, reason in COMMANDS:
        if check is None:
            print("skipped  %r: %s" % (start, reason))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
