"""MuJoCo names for the elements of an mjData field: qpos[hip_1], sensordata[torso_accel x]."""

import numpy as np

_XYZ = ["x", "y", "z"]
_QUAT = ["qw", "qx", "qy", "qz"]

# fields whose rows are one object each, by the prefix of their name
_ROW_OBJECTS = [
    ("geom_", "geom"), ("site_", "site"), ("cam_", "camera"), ("light_", "light"),
    ("ten_", "tendon"), ("actuator_", "actuator"), ("mocap_", "mocap"), ("wrap_", None),
]
_BODY_FIELDS = {"xpos", "xquat", "xmat", "xipos", "ximat", "xfrc_applied", "subtree_com",
                "subtree_linvel", "subtree_angmom", "cinert", "cvel", "cacc", "cfrc_int",
                "cfrc_ext", "crb"}
_DOF_FIELDS = {"qvel", "qacc", "qacc_warmstart", "qacc_smooth", "qfrc_applied", "qfrc_bias",
               "qfrc_passive", "qfrc_actuator", "qfrc_smooth", "qfrc_constraint",
               "qfrc_inverse", "qfrc_spring", "qfrc_damper", "qfrc_gravcomp",
               "qfrc_fluid", "cdof", "cdof_dot"}
_ACTUATOR_FIELDS = {"ctrl", "actuator_length", "actuator_velocity", "actuator_force",
                    "actuator_moment"}


def _name(model, objtype, i, fallback):
    import mujoco

    name = mujoco.mj_id2name(model, objtype, int(i))
    return name if name else f"{fallback} {i}"


def _component(names, j):
    return names[j] if j < len(names) else str(j)


# the components of a free and a ball joint, in qpos and in the dof vectors
_JOINT_PARTS = {
    "qpos": {0: _XYZ + _QUAT, 1: _QUAT},
    "dof": {0: ["vx", "vy", "vz", "wx", "wy", "wz"], 1: ["wx", "wy", "wz"]},
}


def _joint_labels(model, which):
    """A label per qpos entry (which="qpos") or per dof (which="dof"), by joint."""
    import mujoco

    parts = _JOINT_PARTS[which]  # keyed by mjJNT_FREE (0) and mjJNT_BALL (1)
    labels = []
    for j in range(model.njnt):
        name = _name(model, mujoco.mjtObj.mjOBJ_JOINT, j, "joint")
        kind = int(model.jnt_type[j])
        labels += [f"{name} {c}" for c in parts[kind]] if kind in parts else [name]
    return labels


def _sensor_labels(model):
    import mujoco

    labels = [""] * model.nsensordata
    for i in range(model.nsensor):
        name = _name(model, mujoco.mjtObj.mjOBJ_SENSOR, i, "sensor")
        adr, dim = model.sensor_adr[i], model.sensor_dim[i]
        parts = _XYZ if dim == 3 else ["w", "x", "y", "z"] if dim == 4 else [str(k) for k in
                                                                             range(dim)]
        for k in range(dim):
            labels[adr + k] = name if dim == 1 else f"{name} {parts[k]}"
    return labels


def _row_names(model, field, rows):
    """Names of the rows of an (rows, cols) field, or None."""
    import mujoco

    obj = mujoco.mjtObj
    if field in _BODY_FIELDS and rows == model.nbody:
        return [_name(model, obj.mjOBJ_BODY, i, "body") for i in range(rows)]
    if field in _ACTUATOR_FIELDS and rows == model.nu:
        return [_name(model, obj.mjOBJ_ACTUATOR, i, "actuator") for i in range(rows)]
    if field == "act" and rows == model.na:
        owners = [i for i in range(model.nu) for _ in range(model.actuator_actnum[i])]
        return [_name(model, obj.mjOBJ_ACTUATOR, i, "actuator") for i in owners]
    types = {"geom": (obj.mjOBJ_GEOM, model.ngeom), "site": (obj.mjOBJ_SITE, model.nsite),
             "camera": (obj.mjOBJ_CAMERA, model.ncam), "light": (obj.mjOBJ_LIGHT, model.nlight),
             "tendon": (obj.mjOBJ_TENDON, model.ntendon)}
    for prefix, kind in _ROW_OBJECTS:
        if not field.startswith(prefix) or kind is None:
            continue
        if kind == "mocap" and rows == model.nmocap:
            bodies = {int(m): b for b, m in enumerate(model.body_mocapid) if m >= 0}
            return [_name(model, obj.mjOBJ_BODY, bodies.get(i, -1), "mocap") for i in range(rows)]
        if kind in types and rows == types[kind][1]:
            return [_name(model, types[kind][0], i, kind) for i in range(rows)]
    return None


def element_labels(model, field, shape):
    """A label per element of one simulation's `field` of `shape`, in flat order."""
    size = int(np.prod(shape)) if shape else 1
    labels = None
    if field == "qpos":
        labels = _joint_labels(model, "qpos")
    elif field in _DOF_FIELDS and shape and shape[0] == model.nv:
        labels = _joint_labels(model, "dof")
    elif field == "sensordata":
        labels = _sensor_labels(model)
    if labels is not None and len(labels) == size:
        return [f"{field}[{label}]" for label in labels]
    rows = _row_names(model, field, shape[0]) if shape else None
    if rows is not None:
        cols = shape[1] if len(shape) > 1 else 1
        parts = _XYZ if cols == 3 else ["w", "x", "y", "z"] if cols == 4 else None
        out = []
        for r in rows:
            for c in range(cols):
                suffix = "" if cols == 1 else f" {parts[c] if parts else c}"
                out.append(f"{field}[{r}{suffix}]")
        return out
    return [f"{field}[{', '.join(map(str, np.unravel_index(j, shape)))}]" if shape else field
            for j in range(size)]
