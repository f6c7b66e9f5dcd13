#!/usr/bin/env python3
"""An HTTP auth backend for RabbitMQ that takes the kit's MQTT logins.

RabbitMQ's rabbitmq_auth_backend_http asks it, as form POSTs (rabbitmq.conf
beside this file), on four paths, and reads "allow" or "deny" in the answer:

  /auth/user      may this login connect?  username, password, vhost, client_id
  /auth/vhost     may it use this vhost?   username, vhost, ip, tags, client_id
  /auth/resource  may it configure, write or read this queue or exchange?
                  username, vhost, resource, name, permission, tags, client_id
  /auth/topic     may it publish (write) or subscribe (read) on this topic?
                  username, vhost, resource, name, permission, tags,
                  routing_key (the MQTT topic with "/" as "."),
                  variable_map.client_id, variable_map.username,
                  variable_map.vhost

Two logins are taken:
  - the kit's: client id "<user id>_<device id>", user name "sdk_<time>",
    password the lowercase hex SHA-512 of user id, time and publishable key,
    joined without separators;
  - the service account, for the operator's own clients (the answerer of the
    account shadow, readers of the positions).
Anything else is refused.  One line per answer goes to standard output.

A request whose Content-Length is not one decimal number is answered 400,
one over 64 KiB 413 (RabbitMQ sends neither), and a connection that stays
silent for 5 s (a body shorter than announced) is closed unanswered.  A
port it cannot listen on is said on standard error and ends it with status 1
(a port that is no number from 1 to 65535 with status 2, as any bad option).

  auth_backend.py --key PUBLISHABLE_KEY [--port 8000]
                  [--service-user NAME]   (password in SERVICE_PASSWORD)

Each option may come from the environment instead: PUBLISHABLE_KEY,
AUTH_BACKEND_PORT, SERVICE_USER, SERVICE_PASSWORD.  Without a service user
the kit's logins alone are taken.  Python 3.7 or later, standard library only.
"""

import argparse
import hashlib
import hmac
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs


def kit_user_id(username, password, client_id, key):
    """The user id of a kit login whose password holds, or None."""
    if not username.startswith("sdk_") or "_" not in client_id:
        return None
    # A user id may hold "_"; the device id after the last one never does.
    user_id = client_id.rsplit("_", 1)[0]
    # The time exactly as the kit wrote it (seconds since 1970 with a
    # fraction, its digits as many as the kit wrote): hashed as text, never
    # read as a number and written again.
    time_text = username[len("sdk_"):]
    expected = hashlib.sha512(as_bytes(user_id + time_text + key)).hexdigest()
    return user_id if user_id and same(password, expected) else None


def as_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def same(given, secret):
    return hmac.compare_digest(as_bytes(given), as_bytes(secret))


# The largest form taken.  RabbitMQ's are a few hundred bytes: names, ids
# and a password (the kit's is 128 hex digits), URL-encoded.  A longer body
# holds no login this backend takes, and is never read into memory.
MAX_FORM_BYTES = 64 * 1024


def form_length(values):
    """The body's length from the Content-Length headers, or the HTTP status
    that refuses them: 400 for anything but one decimal number (a sign, a
    fraction, two headers), 413 for a number over MAX_FORM_BYTES."""
    if not values:
        return 0, None  # no body, as before: every field empty
    if len(values) > 1:
        return None, 400  # which one the client meant cannot be told
    text = values[0].strip(" \t")
    if not (text.isascii() and text.isdigit()):
        return None, 400
    # A number of thousands of digits is not converted at all.
    digits = text.lstrip("0")
    if len(digits) > len(str(MAX_FORM_BYTES)) or int(digits or "0") > MAX_FORM_BYTES:
        return None, 413
    return int(digits or "0"), None


class Backend(BaseHTTPRequestHandler):
    key = ""
    service_user = ""
    service_password = ""
    # Seconds a read of the connection may wait (request line, headers,
    # body).  RabbitMQ sends its form at once; a client that announces more
    # than it sends would otherwise hold its thread until it leaves.  The
    # server closes such a connection without an answer.
    timeout = 5

    def do_POST(self):
        lengths = self.headers.get_all("Content-Length") or []
        length, refused = form_length(lengths)
        if refused:
            # Nothing of the body is read: the connection closes after this.
            say("refused %d path=%s Content-Length=%s" % (refused, quoted(self.path), quoted(", ".join(lengths))))
            self.send_error(refused)
            return
        body = self.rfile.read(length)
        # Bytes that are not UTF-8 are kept as they came, for the hash.
        form = parse_qs(body.decode("utf-8", "surrogateescape"), keep_blank_values=True,
                        encoding="utf-8", errors="surrogateescape")
        fields = {name: values[0] for name, values in form.items()}
        answer = {
            "/auth/user": self.user,
            "/auth/vhost": self.vhost,
            "/auth/resource": self.resource,
            "/auth/topic": self.topic,
        }.get(self.path)
        if answer is None:
            self.send_error(404)
            return
        allow, why = answer(fields)
        say(self.path[len("/auth/"):] + (" allow " if allow else " deny ") + why)
        reply = b"allow" if allow else b"deny"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def user(self, f):
        username, password = f.get("username", ""), f.get("password", "")
        # RabbitMQ 3.10 sends the MQTT client id with the login: the kit's
        # user id is read from it.
        client_id = f.get("client_id", "")
        if self.service_user and username == self.service_user and same(password, self.service_password):
            return True, "service " + said(f, "username")
        user_id = kit_user_id(username, password, client_id, self.key)
        if user_id is not None:
            return True, "kit user_id=" + quoted(user_id) + " " + said(f, "client_id")
        return False, said(f, "username", "client_id")

    # RabbitMQ asks the three below only for a login it took.  What they see
    # of who asks: the user name ("sdk_<time>" for every kit login, so it
    # tells no user from another) and the MQTT client id, whose user id part
    # is the one the login was checked for.

    def vhost(self, f):
        # The vhost of rabbitmq.conf's mqtt.vhost, where every MQTT client is.
        return f.get("vhost") == "/", said(f, "username", "vhost")

    def resource(self, f):
        # The MQTT plugin declares, binds and reads each client's own queue
        # ("mqtt-subscription-<client id>qos0" or "qos1") and reads and writes
        # the exchange amq.topic (mqtt.exchange).  An operator could allow
        # only those two names; this one allows what the plugin asks.
        return True, said(f, "username", "resource", "name", "permission")

    def topic(self, f):
        # What the kit needs (topics as routing keys, "/" as "."):
        #   write  locations.<account>.<project>.<user id>: its positions;
        #          $aws.things.account_<account>.shadow.get and
        #          $aws.things.user_<user id>.shadow.get: its shadows' questions
        #   read   $aws.things.account_<account>.shadow.get.accepted,
        #          ...shadow.update.accepted and the same of user_<user id>:
        #          the answers; events.<account>.<project>.<user id>;
        #          users.<followed user id>.locations: the users it follows
        # An operator who knows each user's account could allow a kit login
        # the topics of its own account and of the user id in its client id
        # (variable_map.client_id) only, and keep the writing of the shadows'
        # answers to the service account.  A "." in an id is a level separator
        # here ("locations.acc-1.prj-1.u.1"), so a check that splits the
        # routing key at the dots must allow for ids holding one.  This
        # example allows every topic, which is all the kit asks for.
        return True, said(f, "username", "permission", "routing_key")

    def log_message(self, *args):
        pass  # one line per answer, printed above, instead of an access log


# Answers run on a thread each, as RabbitMQ asks once per connection and
# permission: one lock and one write per line, or the lines of answers given
# at the same time run into each other.
lines_lock = threading.Lock()


def say(line):
    with lines_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def quoted(text):
    return json.dumps(text, ensure_ascii=False)


def said(fields, *names):
    """The named fields for the log: name="value" ..."""
    return " ".join(name + "=" + quoted(fields.get(name, "")) for name in names)


def port_number(text):
    """A port from --port or AUTH_BACKEND_PORT (argparse reads both)."""
    if not (text.isascii() and text.isdigit() and len(text) <= 5 and 1 <= int(text) <= 65535):
        raise argparse.ArgumentTypeError("%s is no port (1 to 65535; --port or AUTH_BACKEND_PORT)" % quoted(text))
    return int(text)


def main():
    env = os.environ.get
    parser = argparse.ArgumentParser(description="RabbitMQ's HTTP auth backend for the kit's logins.")
    parser.add_argument("--key", default=env("PUBLISHABLE_KEY"), help="the hosts' publishable key")
    parser.add_argument("--port", type=port_number, default=env("AUTH_BACKEND_PORT", "8000"),
                        help="its port on 127.0.0.1")
    parser.add_argument("--service-user", default=env("SERVICE_USER", ""), help="the service account's name")
    args = parser.parse_args()
    if not args.key:
        parser.error("a publishable key is needed (--key or PUBLISHABLE_KEY)")
    Backend.key = args.key
    Backend.service_user = args.service_user
    # From the environment only: a command line is seen by every user of the host.
    Backend.service_password = env("SERVICE_PASSWORD", "")
    if Backend.service_user and not Backend.service_password:
        parser.error("the service account needs SERVICE_PASSWORD")
    sys.stdout.reconfigure(errors="backslashreplace")  # an id that is not UTF-8 is logged too
    try:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), Backend)
    except OSError as error:
        sys.stderr.write("auth backend: cannot listen on 127.0.0.1:%d: %s\n" % (args.port, error.strerror or error))
        sys.exit(1)
    say("auth backend listening on 127.0.0.1:%d" % args.port)
    server.serve_forever()


if __name__ == "__main__":
    main()
