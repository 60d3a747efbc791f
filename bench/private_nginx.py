"""A private nginx for the Python benchmarks: serves a directory, one access
log line per request ("CONNECTION STATUS BODY_BYTES"), and is stopped and
its files removed by stop()."""
import os
import shutil
import subprocess
import tempfile
import time

NGINX = "/usr/sbin/nginx"


class Nginx:
    """nginx serving www on the first of listens ("ADDRESS:PORT") it can
    bind, run through wrap (such as ["ip", "netns", "exec", NS]) when given."""

    def __init__(self, www, listens, wrap=()):
        self.prefix = tempfile.mkdtemp(prefix="vorn_bench_nginx.")
        self.www = www
        self.log = os.path.join(self.prefix, "access.log")
        open(self.log, "w").close()
        for listen in listens:
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(f"""daemon off; worker_processes 1; pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log;
{"user root;" if os.geteuid() == 0 else ""}
events {{ worker_connections 1024; }}
http {{
  log_format counted '$connection $status $body_bytes_sent';
  access_log {self.log} counted;
  client_body_temp_path {self.prefix}/tmp; proxy_temp_path {self.prefix}/tmp;
  fastcgi_temp_path {self.prefix}/tmp; uwsgi_temp_path {self.prefix}/tmp;
  scgi_temp_path {self.prefix}/tmp;
  server {{ listen {listen}; root {www}; }}
}}
""")
            self.proc = subprocess.Popen(list(wrap) + [NGINX, "-p", self.prefix, "-c", conf],
                                         stderr=subprocess.DEVNULL)
            time.sleep(0.3)
            if self.proc.poll() is None:
                self.base = f"http://{listen}"
                return
        shutil.rmtree(self.prefix, ignore_errors=True)
        raise RuntimeError("nginx did not start on any address tried")

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)
