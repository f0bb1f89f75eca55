# Read by ctest after the test programs' discovered cases: the cases that take longest
# (seconds on an idle machine) start first. A fresh tree has no timings of earlier runs,
# and ctest would otherwise start them wherever their program falls, some near the end
# with the other cores idle behind them. A name no longer found is skipped.
foreach(entry IN ITEMS
    "SlowRoad.PicturesComeBackAfterAnUploadBeyondTheLan=145"
    "SlowRoad.PicturesKeepComingDuringATransfer=130"
    "SlowRoad.TheLanPathsDatagramsKeepToTheLink=66"
    "SlowLink.AVideoSessionHoldsWithPicturesArrivingAndTheQueueBounded=62"
    "SlowLink.AReplyOfNineMegabytesArrivesWhole=46"
    "SlowRoad.PicturesKeepComingOnALossyLink=43"
    "TerminalViews.IncrementalReadsFollowTheRuleAcrossCutsOfTheOldestOutput=41"
    "VtLibvterm.SameScreenOnRandomStreamsOfSharedSequences=40"
    "X264Encoder.AFastLinkGetsASharpPictureAndNoMoreBitsThanItNeeds=32"
    "VtCapture.AnySplitOfARecordedStreamReadsAlike=32"
    "PastedImage.DecodingAndSizeBoundsLeaveNoFileBehind=30"
    "SlowLink.ALargeReplyBesideVideoLeavesWithTheHostsQueueBoundedAndPicturesFollowIt=30"
    "UdpStreamNetnsTest.TenMegabytesArriveIntactOverALossyReorderingLink=28"
    "SlowLink.PicturesThatChangeWholeLeaveWithinAFractionOfASecondOfTheLink=25"
    "WindowTest.ARefusedChunkEndsTheUploadWithoutACommit=20"
    "RelayPathEndToEnd.TwoBusyAnswersThenTheHostThroughTheRelayAndOneClosingReceipt=19"
    "MiniupnpdTest.UpnpIgd=16"
    "MiniupnpdTest.SsdpAnswersFromOtherThanTheDefaultGatewayAreIgnored=16"
    "AppStart.EndsCleanlyOnCtrlCWhileHostingUnderX=15"
    "McpAudit.TwoProcessesAppendAcrossARotation=14"
    "AtomicWriteCrash.AKilledWriterLeavesTheOldOrTheNewFile=14"
    "SlowLink.AControllerThatStopsReadingIsCutOnceTheLinkShowsNoProgress=13"
    "FrameworkRes.ResourceValuesAgreeWithDumpResources=13"
    "HostTransfers.AnAbandonedUploadIsSentAgainWhole=12"
    "PortForwardTest.AHostThatOverrunsTheWindowIsCutOff=12"
    "HostHostilePeers.ControllerThatFallsSilentMidVideoIsDropped=8")
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 seconds)
  set_tests_properties("${name}" PROPERTIES COST "${seconds}")
endforeach()

# The slow road's cases each run the program hosting a whole screen in H.264 beside its X
# server and our decoding controller: each counts as two of ctest's places, so that no more
# than two of them share two cores with the rest of the suite.
foreach(name IN ITEMS
    "SlowRoad.PicturesComeBackAfterAnUploadBeyondTheLan"
    "SlowRoad.PicturesKeepComingDuringATransfer"
    "SlowRoad.TheLanPathsDatagramsKeepToTheLink"
    "SlowRoad.PicturesKeepComingOnALossyLink")
  set_tests_properties("${name}" PROPERTIES PROCESSORS 2)
endforeach()
