#!/usr/bin/python3
"""OBS Studio itself records with Kestrel, as a user sets it up.

  obs_studio_check.py BUILD_DIR

Installs BUILD_DIR's plug-in into the per-user folder of a fresh HOME, writes
a profile whose recording encoder is kestrel_h264 and a scene with a colour
source, starts OBS under Xvfb with --startrecording, stops the recording
through obs-websocket 5 (StopRecord) after five seconds, then ends OBS with
SIGINT, and checks the recording as the libobs host's recordings are checked
(by its own stamps: the five seconds are the clock's, which load stretches).
Every wait has a deadline, so an output that does not stop fails in seconds.
"""
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recording_check  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def set_up(home, port, recordings):
    config = os.path.join(home, ".config", "obs-studio")
    write(os.path.join(config, "global.ini"), f"""[General]
FirstRun=true
LastVersion=486539266

[Basic]
Profile=Kestrel
ProfileDir=Kestrel
SceneCollection=Kestrel
SceneCollectionFile=Kestrel

[OBSWebSocket]
ServerEnabled=true
ServerPort={port}
AuthRequired=false
FirstLoad=false
AlertsEnabled=false
""")
    profile = os.path.join(config, "basic", "profiles", "Kestrel")
    write(os.path.join(profile, "basic.ini"), f"""[General]
Name=Kestrel

[Output]
Mode=Advanced

[AdvOut]
RecType=Standard
RecFilePath={recordings}
RecFormat=mkv
RecEncoder=kestrel_h264
RecTracks=1

[Video]
BaseCX=1280
BaseCY=720
OutputCX=1280
OutputCY=720
FPSType=1
FPSInt=30
""")
    write(os.path.join(profile, "recordEncoder.json"), json.dumps({"bitrate": 2500, "speed": "balanced"}))
    scene = {
        "name": "Kestrel", "current_scene": "Scene", "current_program_scene": "Scene",
        "scene_order": [{"name": "Scene"}],
        "sources": [
            {"id": "scene", "versioned_id": "scene", "name": "Scene",
             "settings": {"id_counter": 1, "items": [{"name": "Colour", "id": 1, "visible": True}]}},
            {"id": "color_source_v3", "versioned_id": "color_source_v3", "name": "Colour",
             "settings": {"color": 4282434815, "width": 1280, "height": 720}},
        ],
    }
    write(os.path.join(config, "basic", "scenes", "Kestrel.json"), json.dumps(scene))


class WebSocket:
    def __init__(self, port, deadline):
        while True:
            try:
                self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        hello = json.loads(self.ws.recv())
        assert hello["op"] == 0, hello
        self.ws.send(json.dumps({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}}))
        assert json.loads(self.ws.recv())["op"] == 2
        self.count = 0

    def request(self, kind, data=None):
        self.count += 1
        ident = str(self.count)
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": ident, "requestData": data or {}}}))
        while True:
            message = json.loads(self.ws.recv())
            if message["op"] == 7 and message["d"]["requestId"] == ident:
                return message["d"]


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="obs_studio_") as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        env.pop("LD_LIBRARY_PATH", None)  # the plug-in finds the library beside itself
        subprocess.run(["bash", os.path.join(SOURCE, "hosts", "obs", "install_user.sh"), build], env=env, check=True)
        port = free_port()
        recordings = os.path.join(home, "recordings")
        os.makedirs(recordings)
        set_up(home, port, recordings)
        log = open(os.path.join(home, "obs.log"), "w+")
        # OBS's streaming-services module fetches its list from the network as
        # it loads; through a proxy on a closed local port the test stays off
        # the network (obs-websocket on 127.0.0.1 is not proxied).
        offline = dict(env, http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9",
                       no_proxy="127.0.0.1,localhost")
        obs = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x720x24", "obs", "--startrecording",
                                "--minimize-to-tray", "--disable-missing-files-check", "--disable-updater"],
                               env=offline, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            # OBS Studio starts in a few seconds on a quiet machine; the
            # deadline only bounds a start that never comes, so it is
            # generous enough for a machine busy with a whole test run.
            ws = WebSocket(port, time.monotonic() + 180)
            deadline = time.monotonic() + 180
            while not ws.request("GetRecordStatus")["responseData"]["outputActive"]:
                if obs.poll() is not None or time.monotonic() > deadline:
                    recording_check.fail("OBS did not start recording")
                time.sleep(0.005)
            time.sleep(recording_check.SECONDS)
            stopped = ws.request("StopRecord")
            if not stopped["requestStatus"]["result"]:
                recording_check.fail(f"StopRecord: {stopped['requestStatus']}")
            # OBS ends a recording within a second or two.
            deadline = time.monotonic() + 20
            while ws.request("GetRecordStatus")["responseData"]["outputActive"]:
                if obs.poll() is not None or time.monotonic() > deadline:
                    recording_check.fail("the recording did not stop within 20 s of StopRecord")
                time.sleep(0.1)
            # What OBS skipped (frames the encoder was late for) until the end.
            stats = ws.request("GetStats")["responseData"]
            ws.ws.close()
        finally:
            os.killpg(obs.pid, signal.SIGINT)
            try:
                obs.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(obs.pid, signal.SIGKILL)
                obs.wait()
        log.seek(0)
        text = log.read()
        files = glob.glob(os.path.join(recordings, "*.mkv"))
        if len(files) != 1:
            recording_check.fail(f"OBS wrote {files}: {text[-3000:]}")
        if "[Kestrel encoder: 'advanced_video_recording'] settings:" not in text and "[Kestrel encoder:" not in text:
            recording_check.fail("OBS did not record with Kestrel: " + text[-3000:])
        skipped = [line for line in text.splitlines() if "skipped frames due to encoding lag" in line]
        report = {"started": True, "skipped_frames": stats["outputSkippedFrames"],
                  "total_frames": stats["outputTotalFrames"]}
        print("OBS says:", *skipped)
        recording_check.check_recording(files[0], report, "kestrel_h264 in OBS Studio")


if __name__ == "__main__":
    main()
