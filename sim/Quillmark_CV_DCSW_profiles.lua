-- Quillmark_CV_DCSW_profiles.lua: the radios of each aircraft, as data, for
-- the export script Quillmark_CV_DCSW.lua beside it. One table per type name
-- of LoGetSelfData().Name. Device and argument numbers are those of each
-- module's cockpit scripts: check them after a module update.
--
-- A condition reads one cockpit argument (GetDevice(0):get_argument_value):
--   { arg = n, at = v [, tol = t] }      the argument is on v (within tol, default 0.03)
--   { arg = n, min = a [, max = b] }     a <= value <= b (either bound may be left out)
--   { indication = n, element = "NAME", text = "T" }
--                                        element NAME of display n (list_indication) reads T
-- A list of conditions holds when every one of them holds.
--
-- A radio:
--   name        what the pilot calls it
--   device      GetDevice number; frequency from get_frequency() (Hz), power from is_on()
--   frequency   { param = "NAME" }: read from the cockpit parameter instead (Hz, or MHz below 1000)
--   modulation  "A" or "F" fixed; { fm = condition } FM while it holds; left out: get_modulation()
--               (0 AM, 1 FM), AM where the device has none
--   power       condition that must hold too for the set to be on (a power switch)
--   volume      "device" (get_volume()), or a list of factors multiplied together:
--               n (argument n, 0..1), { arg = n, from = a, to = b } (a is silent, b is full),
--               { when = condition } (1 while it holds, else 0)
--   guard       a guard receiver: { mhz = 243.0, when = condition } or { method = "is_guard_enabled" },
--               { method = ..., freq_method = "get_guard_freq" } (its frequency in Hz), or
--               { standby_method = "guard_standby_freq" } (on while it returns more than 0);
--               low = { from = a, to = b, mhz = m }: m instead while the set is tuned in [a, b)
--   ptt_method  true: the set's is_ptt_pressed() keys it (the pressed set is the one that transmits)
--   receive_only  true: never keyed
--
-- An aircraft:
--   radios      in the order the pilot expects: the first three go in SET_RADIO, the
--               others (and then one receiver per guard) in SET_RADID
--   selector    list by radio number of the condition that selects that radio for
--               transmission (false for a radio it cannot select)
--   ptt         list of switches { <condition fields>, radio = r | "selected", unless = condition }:
--               while one holds (and its `unless` does not), it keys radio r or the selected one
--   no_radios   true: the simulator exports no radio of this aircraft; the external radio
--               panel supplies them, the script sends position and model only
-- An aircraft with neither `ptt` nor a `ptt_method` radio has no push-to-talk the
-- export can read: its powered radios are sent receiving (the selected one ready to
-- talk), and the plugin's own push-to-talk keys select and key them.

local function at(arg, v, tol) return { arg = arg, at = v, tol = tol } end
local function above(arg, v) return { arg = arg, min = v } end

local AM, FM = "A", "F"

-- Fixed-wing ------------------------------------------------------------------

local A10C_UHF = { name = "UHF AN/ARC-164", device = 54, modulation = AM,
  volume = { 171, 227, 228, 238 }, guard = { mhz = 243.0, when = at(168, 0.2) } }
local A10C_VHF_FM = { name = "VHF FM AN/ARC-186", device = 56, modulation = FM, volume = { 147, 223, 224, 238 } }
-- The HOTAS mic switch: DOWN keys the UHF, AFT the VHF FM, FWD the set on the
-- intercom selector (INT, FM, VHF, HF). Moved only with the VoIP mic-switch bindings.
local A10C_PTT = {
  { arg = 751, max = -0.5, radio = 1 },
  { arg = 752, max = -0.5, radio = 3 },
  { arg = 752, min = 0.5, radio = "selected" },
}
local A10C_SELECTOR = { false, at(239, 0.2), at(239, 0.1) }

local F16C = { radios = {
  { name = "COMM1 UHF AN/ARC-164", device = 36, modulation = AM, volume = { 430 },
    -- BOTH on the UHF function knob, read while the C&I knob is on BACKUP.
    guard = { mhz = 243.0, when = { at(542, 0), at(417, 0.2) } } },
  { name = "COMM2 VHF AN/ARC-222", device = 38, volume = { 431 } },
} }

local FA18C = { radios = {
  { name = "COMM1 ARC-210", device = 38, volume = { 108 } },
  { name = "COMM2 ARC-210", device = 39, volume = { 123 } },
} }

local M2000C = { radios = {
  { name = "V/UHF TRT ERA 7000", device = 19, modulation = AM, volume = { 707 }, ptt_method = true,
    guard = { standby_method = "guard_standby_freq" } },
  { name = "UHF TRT ERA 7200", device = 20, modulation = AM, volume = { 706 }, ptt_method = true },
} }

local F14 = { radios = {
  { name = "UHF AN/ARC-159", device = 3, volume = "device", ptt_method = true,
    guard = { mhz = 243.0, method = "is_guard_enabled" } },
  { name = "V/UHF AN/ARC-182", device = 4, volume = "device", ptt_method = true,
    guard = { mhz = 243.0, method = "is_guard_enabled", freq_method = "get_guard_freq" } },
} }

local MIRAGE_F1 = { radios = {
  -- The UHF TRAP-137B is left out: its device number differs between module versions.
  { name = "V/UHF TRAP-136", device = 6, modulation = AM, volume = { 311 }, guard = { mhz = 121.5, when = at(280, 0) } },
} }

local F15E = { radios = {
  { name = "UHF radio 1", device = 7, volume = { 282 } },   -- front seat knobs
  { name = "radio 2", device = 8, volume = { 283 } },
} }

-- Trainers ----------------------------------------------------------------------

local L39 = { radios = { { name = "R-832M", device = 19, modulation = AM, volume = { 289 } } },
  ptt = { { arg = 134, min = 0.5, radio = 1 } } }

local MB339 = { radios = {
  { name = "COMM1 AN/ARC-150", device = 6, volume = "device", ptt_method = true,
    guard = { mhz = 243.0, method = "is_on_guard" } },
  { name = "COMM2 SRT-651/N", device = 7, volume = "device", ptt_method = true,
    guard = { mhz = 243.0, method = "is_on_guard" } },
} }

-- Helicopters ---------------------------------------------------------------------

local KA50 = {
  radios = {
    { name = "R-800L14", device = 48, modulation = { fm = at(417, 0) }, power = above(286, 0.5) },
    { name = "R-828", device = 49, modulation = FM, power = above(285, 0.5), volume = { 372 } },
  },
  selector = { at(428, 0, 0.04), at(428, 0.11, 0.04) },
}

local SA342 = {
  -- Only the VHF set: the UHF and FM sets moved between device numbers across versions.
  radios = { { name = "VHF AM TRAP 138A", device = 5, modulation = AM, power = above(128, 0.6), volume = { 68 } } },
  selector = { above(452, 0.5) },
}

local UH60L = {
  radios = {
    { name = "FM1 AN/ARC-201", device = 6, modulation = FM, frequency = { param = "ARC201FM1param" },
      power = above(601, 0.01), volume = { 604, 401, 403 } },
    { name = "UHF AN/ARC-164", device = 5, modulation = AM, power = above(50, 0.001), volume = { 51, 401, 404 } },
    { name = "VHF AN/ARC-186", device = 8, modulation = AM, frequency = { param = "ARC186param" },
      power = above(419, 0.001), volume = { 410, 401, 405 } },
    { name = "FM2 AN/ARC-201", device = 10, modulation = FM, frequency = { param = "ARC201FM2param" },
      power = above(701, 0.01), volume = { 704, 401, 406 } },
  },
  -- XMIT selector: ICS, FM1, UHF, VHF, FM2, HF.
  selector = { at(400, 0.2), at(400, 0.4), at(400, 0.6), at(400, 0.8) },
  ptt = { { arg = 82, min = 0.001, radio = "selected" } },
}

local OH58D = {
  radios = {
    { name = "FM1 AN/ARC-201D", device = 29, modulation = FM, volume = { 175, 173 } },
    { name = "UHF AN/ARC-164", device = 30, modulation = AM, volume = { 177, 173 } },
    { name = "VHF AN/ARC-186", device = 31, volume = { 179, 173 } },
    { name = "FM2 AN/ARC-201D", device = 32, modulation = FM, volume = { 183, 173 } },
  },
  -- Pilot's transmit selector: PVT, ICS, FM1, UHF, VHF, HF/SAT, FM2, RMT.
  selector = { at(188, 0.2), at(188, 0.3), at(188, 0.4), at(188, 0.6) },
  ptt = { { arg = 401, min = 0.5, radio = "selected" } },   -- the cyclic's radio position
}

-- Propeller aircraft ------------------------------------------------------------------

local P51D = { radios = { { name = "SCR-522A", device = 24, modulation = AM, power = above(117, 0.5), volume = { 116 } } },
  ptt = { { arg = 44, min = 0.5, radio = 1 } } }
local P47D = { radios = { { name = "SCR-522", device = 23, modulation = AM, volume = { 77 } } },
  ptt = { { arg = 44, min = 0.5, radio = 1 } } }
local SPITFIRE = { radios = { { name = "A.R.I. 1063", device = 15, modulation = AM } } }
local FW190 = { radios = { { name = "FuG 16ZY", device = 15, modulation = AM, volume = { 83 } } } }
local F4U = { radios = { { name = "AN/ARC-5", device = 8, volume = { 81 } } } }

-- The simplified flight models: no cockpit device carries a radio.
local NO_RADIOS = { no_radios = true }

return {
  ["A-10C"] = {
    radios = { A10C_UHF, { name = "VHF AM AN/ARC-186", device = 55, modulation = AM, volume = { 133, 225, 226, 238 } },
               A10C_VHF_FM },
    selector = A10C_SELECTOR, ptt = A10C_PTT },
  ["A-10C_2"] = {
    radios = { A10C_UHF,
               { name = "V/UHF AN/ARC-210", device = 55, volume = { 225, 226, 238 },
                 guard = { mhz = 243.0, when = at(551, 0.1), low = { from = 108, to = 156, mhz = 121.5 } } },
               A10C_VHF_FM },
    selector = A10C_SELECTOR, ptt = A10C_PTT },

  ["F-16C_50"] = F16C, ["F-16D_50"] = F16C, ["F-16D_50_NS"] = F16C, ["F-16D_52"] = F16C,
  ["F-16D_52_NS"] = F16C, ["F-16D_Barak_30"] = F16C, ["F-16D_Barak_40"] = F16C, ["F-16I"] = F16C,

  ["FA-18C_hornet"] = FA18C, ["FA-18E"] = FA18C, ["FA-18F"] = FA18C, ["EA-18G"] = FA18C,

  ["AV8BNA"] = { radios = {
    { name = "COMM1 ARC-210", device = 2, volume = { 298 } },
    { name = "COMM2 ARC-210", device = 3, volume = { 299 } },
  } },

  ["M-2000C"] = M2000C, ["M-2000D"] = M2000C,

  ["F-14B"] = F14, ["F-14A-135-GR"] = F14, ["F-14A-135-GR-Early"] = F14, ["F-14A-95-GR"] = F14, ["F-14BU"] = F14,

  ["F-15ESE"] = F15E,

  ["F-5E-3"] = {
    radios = { { name = "UHF AN/ARC-164", device = 23, modulation = AM, volume = { 309 },
                 guard = { mhz = 243.0, when = at(311, 0.2) } } },
    ptt = { { arg = 135, min = 0.5, radio = 1 } } },

  ["MiG-21Bis"] = { radios = { { name = "R-832", device = 22, modulation = AM, volume = { 210 } } },
    ptt = { { arg = 315, min = 0.5, radio = 1 } } },

  ["Mirage-F1CE"] = MIRAGE_F1, ["Mirage-F1EE"] = MIRAGE_F1, ["Mirage-F1BE"] = MIRAGE_F1,

  ["JF-17"] = { radios = {
    { name = "COMM1 R&S M3AR", device = 25, volume = { 934 } },
    { name = "COMM2 R&S M3AR", device = 26, volume = { 938 } },
  } },

  ["AJS37"] = { radios = {
    { name = "FR 22", device = 30, volume = { 385 } },
    { name = "FR 24", device = 31, volume = { 385 } },
  } },

  ["F-4E-45MC"] = { radios = {
    { name = "AN/ARC-164", device = 3, volume = "device", ptt_method = true,
      guard = { mhz = 243.0, method = "is_guard_enabled" } },
  } },

  ["MiG-29 Fulcrum"] = { radios = {
    { name = "R-862", device = 51, volume = { 251 }, guard = { mhz = 121.5, when = above(248, 0.6) } },
  } },

  ["Hercules"] = { radios = {
    { name = "AN/ARC-164", device = 18, volume = { { arg = 1430, from = -1, to = 1 } } },
  } },

  -- Trainers
  ["C-101EB"] = {
    radios = {
      { name = "VHF AN/ARC-134", device = 10, modulation = AM },
      { name = "UHF AN/ARC-164", device = 11, modulation = AM, volume = { 234 },
        guard = { mhz = 243.0, when = at(232, 0.5) } },
    },
    selector = { at(404, 1), at(404, 0.5) },   -- front seat; 0 is the intercom
  },
  ["C-101CC"] = {
    radios = {
      { name = "VHF", device = 10, modulation = AM },
      { name = "V/UHF V/TVU-740", device = 11, modulation = AM, guard = { mhz = 243.0, when = at(232, 0.2) } },
    },
    selector = { at(404, 0.1), at(404, 0.6) },
  },
  ["L-39C"] = L39, ["L-39ZA"] = L39,
  ["MB-339A"] = MB339, ["MB-339APAN"] = MB339,
  ["Yak-52"] = { radios = { { name = "Baklan-5", device = 27, modulation = AM, volume = { 90 } } },
    ptt = { { arg = 192, min = 0.5, radio = 1 } } },
  ["Christen Eagle II"] = { radios = {
    { name = "KY-197A", device = 5, modulation = AM, power = above(353, 0.5), volume = { { arg = 364, from = 0.1, to = 1 } } },
  } },

  -- Helicopters
  ["AH-64D_BLK_II"] = {
    -- Pilot seat: volume knob x master, silent while pulled to mute; the RTS
    -- set is the one the EUFD marks.
    radios = {
      { name = "VHF AN/ARC-186", device = 58, volume = { 334, 344, { when = at(449, 0) } } },
      { name = "UHF AN/ARC-164", device = 57, volume = { 335, 344, { when = at(450, 0) } },
        guard = { mhz = 243.0, when = { indication = 18, element = "Guard", text = "G" } } },
      { name = "FM1 AN/ARC-201D", device = 59, volume = { 336, 344, { when = at(451, 0) } } },
      { name = "FM2 AN/ARC-201D", device = 60, volume = { 337, 344, { when = at(452, 0) } } },
      { name = "HF AN/ARC-220", device = 61, modulation = AM, volume = { 338, 344, { when = at(453, 0) } } },
    },
    selector = {
      { indication = 18, element = "Rts_VHF_", text = "<" },
      { indication = 18, element = "Rts_UHF_", text = "<" },
      { indication = 18, element = "Rts_FM1_", text = "<" },
      { indication = 18, element = "Rts_FM2_", text = "<" },
      { indication = 18, element = "Rts_HF_", text = "<" },
    },
    ptt = { { arg = 531, max = -0.5, radio = "selected" } },   -- cyclic RTS switch on RADIO
  },
  ["Ka-50"] = KA50, ["Ka-50_3"] = KA50,
  ["SA342M"] = SA342, ["SA342L"] = SA342, ["SA342Mistral"] = SA342, ["SA342Minigun"] = SA342,
  ["Mi-8MT"] = {
    radios = {
      { name = "R-863", device = 38, modulation = { fm = above(369, 0.5) }, volume = { 156 },
        guard = { mhz = 121.5, when = above(153, 0.5) } },
      { name = "JADRO-1A", device = 37, modulation = AM, volume = { 743 } },
      { name = "R-828", device = 39, modulation = FM, volume = { 737 } },
    },
    selector = { at(550, 0), at(550, 0.1), at(550, 0.2) },   -- SPU-7: R-863, JADRO-1A, R-828
    ptt = { { arg = 182, min = 0.5, radio = "selected", unless = above(553, 0.5) },
            { arg = 225, min = 0.5, radio = "selected", unless = above(553, 0.5) } },
  },
  ["Mi-24P"] = {
    -- The two sources name the SPU-8 positions differently: the selection is
    -- the plugin's keys' to make.
    radios = {
      { name = "R-863", device = 49, volume = { 511 }, guard = { mhz = 121.5, when = above(507, 0.5) } },
      { name = "JADRO-1I", device = 50, volume = { 426 } },
      { name = "R-828", device = 51, modulation = FM, volume = { 339 } },
      { name = "R-852", device = 52, modulation = AM, volume = { 517 }, receive_only = true },
    },
  },
  ["UH-1H"] = {
    radios = {
      { name = "VHF FM AN/ARC-131", device = 23, modulation = FM,
        volume = { { arg = 37, from = 1, to = 0.3 }, { when = above(23, 0.5) } } },
      { name = "UHF AN/ARC-51BX", device = 22, modulation = AM,
        volume = { { arg = 21, from = 1, to = 0 }, { when = above(24, 0.5) } },
        guard = { mhz = 243.0, when = at(17, 0.2) } },
      { name = "VHF AM AN/ARC-134", device = 20, modulation = AM,
        volume = { { arg = 9, from = 0, to = 0.65 }, { when = above(25, 0.5) } } },
    },
    -- Transmitter selector: PVT, INT, 1 FM, 2 UHF, 3 VHF AM.
    selector = { at(30, 0.2), at(30, 0.3), at(30, 0.4) },
    ptt = { { arg = 194, min = 0.75, radio = "selected" } },   -- trigger: 0.5 intercom, 1 radio
  },
  ["UH-60L"] = UH60L, ["UH-60L_DAP"] = UH60L, ["MH-60R"] = UH60L,
  ["CH-47Fbl1"] = {
    radios = {
      { name = "FM1 AN/ARC-201", device = 52, volume = { 591, 614 } },
      { name = "UHF AN/ARC-164", device = 50, modulation = AM, volume = { 593, 614 } },
      { name = "VHF AN/ARC-186", device = 51, volume = { 595, 614 } },
      { name = "HF AN/ARC-220", device = 53, modulation = AM, volume = { 597, 614 } },
    },
    -- Pilot's TX selector, steps of 0.05: ICS, FM1, UHF, VHF, HF.
    selector = { at(613, 0.05, 0.02), at(613, 0.10, 0.02), at(613, 0.15, 0.02), at(613, 0.20, 0.02) },
    ptt = { { arg = 1271, min = 0.75, radio = "selected" } },   -- cyclic trigger: 0.5 intercom, 1 radio
  },
  ["OH58D"] = OH58D,

  -- Propeller aircraft
  ["P-51D"] = P51D, ["P-51D-30-NA"] = P51D, ["TF-51D"] = P51D,
  ["P-47D-30"] = P47D, ["P-47D-30bl1"] = P47D, ["P-47D-40"] = P47D,
  ["SpitfireLFMkIX"] = SPITFIRE, ["SpitfireLFMkIXCW"] = SPITFIRE,
  ["Bf-109K-4"] = { radios = { { name = "FuG 16ZY", device = 14, modulation = AM, volume = { 130 } } },
    ptt = { { arg = 150, min = 0.5, radio = 1 } } },
  ["FW-190D9"] = FW190, ["FW-190A8"] = FW190,
  ["MosquitoFBMkVI"] = { radios = {
    { name = "SCR-522A", device = 24, modulation = AM, volume = { 364 } },
    { name = "R1155", device = 27, modulation = AM, volume = { 229 }, receive_only = true },
  } },
  ["F4U-1D"] = F4U, ["F4U-1D_CW"] = F4U,
  ["F-86F Sabre"] = {
    radios = { { name = "AN/ARC-27", device = 26, modulation = AM, volume = { { arg = 806, from = 0.1, to = 0.9 } },
                 guard = { mhz = 243.0, when = at(805, 0.2) } } },
    ptt = { { arg = 213, min = 0.5, radio = 1 } } },
  ["MiG-15bis"] = { radios = { { name = "RSI-6K", device = 30, modulation = AM, volume = { 126 } } },
    ptt = { { arg = 202, min = 0.5, radio = 1 } } },
  ["MiG-19P"] = { radios = { { name = "RSIU-4V", device = 17, modulation = AM, volume = { 327 } } } },

  ["Su-25T"] = NO_RADIOS, ["Su-25"] = NO_RADIOS, ["F-15C"] = NO_RADIOS, ["Su-27"] = NO_RADIOS,
  ["Su-33"] = NO_RADIOS, ["J-11A"] = NO_RADIOS, ["MiG-29A"] = NO_RADIOS, ["MiG-29S"] = NO_RADIOS,
  ["MiG-29G"] = NO_RADIOS, ["A-10A"] = NO_RADIOS, ["F-5E-3_FC"] = NO_RADIOS, ["F-86F_FC"] = NO_RADIOS,
  ["MiG-15bis_FC"] = NO_RADIOS,
}
