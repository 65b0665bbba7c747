"""A renderer process of the pixel layer (pixels.py): draws the rows it is told to.

Started as `python -m simloom.envs.pixel_worker COMMANDS REPLIES` (two pipe file
descriptors). The first command holds the model, the path of the shared memory and
its layout, and the renderer's options; each next one, ("draw", ids, heights), is
answered "ok" once environments `ids` are drawn into the shared frames. None (or the
end of the pipe) ends the process.
"""

from __future__ import annotations

import sys
import traceback
from multiprocessing.connection import Connection


def serve(commands: Connection, replies: Connection) -> None:
    from simloom.envs.pixels import MODEL_ROW, map_shared
    from simloom.envs.render import FrameRenderer

    setup = commands.recv()
    shared = map_shared(setup["path"], setup["layout"])
    state, frames = shared["state"], shared["frames"]
    pose = {name: value for name, value in shared.items()
            if name not in ("state", "frames", "hfield_data") and not name.startswith(MODEL_ROW)}
    model_rows = {name[len(MODEL_ROW):]: value for name, value in shared.items()
                  if name.startswith(MODEL_ROW)}
    renderer = FrameRenderer(setup["model"], "rgb_array", pose, **setup["options"])
    replies.send("ok")
    try:
        while (message := commands.recv()) is not None:
            _, ids, heights = message
            for i in ids:
                renderer.draw(int(i), state[i], lambda name: pose[name][i],
                              shared["hfield_data"][i] if heights else None, out=frames[i],
                              model_rows={name: rows[i] for name, rows in model_rows.items()})
            replies.send("ok")
    except EOFError:
        pass
    finally:
        renderer.close()


def main() -> None:
    commands = Connection(int(sys.argv[1]), writable=False)
    replies = Connection(int(sys.argv[2]), readable=False)
    try:
        serve(commands, replies)
    except Exception as exc:
        try:
            replies.send(f"{type(exc).__name__}: {exc}\n{traceback.format_exc(limit=3)}")
        except OSError:
            pass
        sys.exit(1)


if __name__ == "__main__":
    main()
