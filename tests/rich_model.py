"""A small model with one of everything whose integers index something: a height
field, a mesh, a texture, fixed and spatial tendons, equalities, a filter
actuator, sensors, a mocap body and a keyframe."""

import mujoco

RICH_XML = """
<mujoco>
  <asset>
    <hfield name="terrain" nrow="5" ncol="6" size="1 1 .2 .1"
            elevation="0 1 2 3 4 5 1 2 3 4 5 6 2 3 4 5 6 7 3 4 5 6 7 8 4 5 6 7 8 9"/>
    <mesh name="wedge" vertex="0 0 0  .2 0 0  0 .2 0  0 0 .2  .2 .2 .2"/>
    <texture name="grid" type="2d" builtin="checker" width="8" height="8" rgb1="0 0 0" rgb2="1 1 1"/>
    <material name="grid" texture="grid"/>
  </asset>
  <worldbody>
    <geom type="hfield" hfield="terrain" pos="0 0 -.3"/>
    <geom type="plane" size="3 3 .1" material="grid"/>
    <site name="anchor" pos="0 0 2"/>
    <body name="target" mocap="true" pos="1 1 1">
      <geom type="sphere" size=".05" contype="0" conaffinity="0"/>
    </body>
    <body name="torso" pos="0 0 .5">
      <freejoint/>
      <geom type="mesh" mesh="wedge"/>
      <site name="top" pos="0 0 .1"/>
      <body name="upper" pos=".2 0 0">
        <joint name="hip" axis="0 1 0" range="-1 1"/>
        <joint name="hip2" axis="1 0 0"/>
        <geom type="capsule" fromto="0 0 0 .3 0 0" size=".03"/>
        <site name="knee_site" pos=".3 0 0"/>
        <body name="lower" pos=".3 0 0">
          <joint name="knee" axis="0 1 0"/>
          <geom type="box" size=".1 .02 .02"/>
        </body>
      </body>
    </body>
    <body name="slider" pos="-1 0 .5">
      <joint name="slide" type="slide" axis="1 0 0"/>
      <joint name="ball" type="ball"/>
      <geom type="ellipsoid" size=".1 .05 .05"/>
    </body>
  </worldbody>
  <tendon>
    <fixed name="pair"><joint joint="hip" coef="1"/><joint joint="knee" coef="-1"/></fixed>
    <spatial name="rope"><site site="anchor"/><site site="top"/><site site="knee_site"/></spatial>
  </tendon>
  <equality>
    <connect body1="target" body2="torso" anchor="0 0 0" active="false"/>
    <joint joint1="hip" joint2="knee"/>
    <tendon tendon1="pair" active="false"/>
  </equality>
  <actuator>
    <motor joint="hip"/>
    <general joint="knee" dyntype="filter" dynprm=".1" gainprm="1"/>
    <position tendon="rope" kp="10"/>
    <motor site="top" gear="0 0 1 0 0 0"/>
  </actuator>
  <sensor>
    <jointpos joint="hip"/>
    <framequat objtype="body" objname="lower"/>
    <tendonpos tendon="rope"/>
    <accelerometer site="top"/>
    <subtreecom body="torso"/>
  </sensor>
  <keyframe>
    <key qpos="0 0 .5 1 0 0 0 .1 0 .2 0 1 0 0 0" mpos="1 1 1" mquat="1 0 0 0" act=".5" ctrl="0 0 0 0"/>
  </keyframe>
</mujoco>
"""


def rich_model():
    return mujoco.MjModel.from_xml_string(RICH_XML)
