"""The real ixsentry-receiver as a child of the lab, on the daemon's endpoint.

It listens where the recording receiver listens (127.0.0.1:9990 in the
daemon's namespace), so the daemon posts to it directly with its default
command line; its SQLite database lives in the lab's working directory.
"""

import http.client
import os
import signal
import subprocess
import time


class ReceiverProcess:
    def __init__(self, binary, workdir, member_export, port):
        self.binary = binary
        self.port = port
        self.log_path = os.path.join(workdir, "receiver.log")
        self.db_path = os.path.join(workdir, "receiver.db")
        self.member_export = member_export
        self.process = None
        self.exit_status = None

    def command(self):
        return [self.binary, "--listen", "127.0.0.1:%d" % self.port, "--db", self.db_path, "--ixf", self.member_export]

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def start(self, timeout=10.0):
        """Starts it and waits until it answers; returns an error text, or None."""
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            env=env, start_new_session=True)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                self.exit_status = self.process.returncode
                return "exited with status %d: %s" % (self.exit_status, self.log().strip()[-500:])
            try:
                status, _ = self.get("/metrics")
                if status == 200:
                    return None
            except OSError:
                pass
            time.sleep(0.1)
        return "no answer on port %d within %.0f s: %s" % (self.port, timeout, self.log().strip()[-500:])

    def get(self, path):
        """(status, body) of a GET; no proxy, a fresh connection each time."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self, grace=5.0):
        """SIGTERM (it closes its database), SIGKILL after `grace` seconds.
        Returns the exit status; safe to call when it never started."""
        if self.process is None:
            return self.exit_status
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(grace)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.exit_status = self.process.returncode
        self.process = None
        return self.exit_status


def metric_values(text):
    """{'name{labels}': value} of a Prometheus text exposition."""
    values = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, _, value = line.rpartition(" ")
        values[name] = int(value)
    return values
